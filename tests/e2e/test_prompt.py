#!/usr/bin/env python3
"""The end-of-run prompt in a real pseudo-terminal.

The program runs as the leader of a session of its own with the terminal as its controlling
terminal, as it would in a shell, so a Ctrl-C there would be a signal unless the program turns
signal generation off. The terminal's output processing is switched off before each run, so the
master side sees the program's bytes exactly as written.
"""

import fcntl
import functools
import os
import resource
import select
import subprocess
import tempfile
import termios
import time

import e2e_common as e2e

PROMPT_SHOWN = e2e.CRLF + e2e.PROMPT


def take_terminal(limit=None):
    """In the child: make the terminal on standard input or output the controlling one."""
    for fd in (0, 1):
        if os.isatty(fd):
            fcntl.ioctl(fd, termios.TIOCSCTTY, 0)
            break
    if limit is not None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


class Terminal:
    def __init__(self):
        self.master, self.slave = os.openpty()
        settings = termios.tcgetattr(self.slave)
        settings[1] &= ~termios.OPOST
        termios.tcsetattr(self.slave, termios.TCSANOW, settings)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def read(self, wanted, timeout):
        """Reads from the master side until `wanted` bytes came or `timeout` passed."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < wanted:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            data += os.read(self.master, 4096)
        return data

    def pending_input(self):
        """What the program left unread on the terminal's input side."""
        settings = self.settings()
        raw = list(settings)
        raw[3] &= ~(termios.ICANON | termios.ECHO)
        raw[6] = list(settings[6])
        raw[6][termios.VMIN] = 0
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(self.slave, termios.TCSANOW, raw)
        try:
            return os.read(self.slave, 4096)
        except BlockingIOError:
            return b""
        finally:
            termios.tcsetattr(self.slave, termios.TCSANOW, settings)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Prompt(e2e.ScratchTest):
    def start(self, *args, stdin=None, stdout=None, limit=None, type_ahead=b""):
        """Starts the program on a fresh terminal, after `type_ahead` was typed there; its
        standard input and output are that terminal unless given."""
        self.terminal = Terminal()
        self.addCleanup(self.terminal.close)
        self.before = self.terminal.settings()
        os.write(self.terminal.master, type_ahead)
        echo = self.terminal.read(len(type_ahead), timeout=10)
        self.assertEqual(echo, type_ahead, "the terminal echoes what is typed ahead")
        self.entries_before = self.snapshot()
        process = subprocess.Popen(
            [e2e.PROGRAM, *args], cwd=self.dir,
            stdin=self.terminal.slave if stdin is None else stdin,
            stdout=self.terminal.slave if stdout is None else stdout, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=functools.partial(take_terminal, limit))

        def finish():
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stderr.close()

        self.addCleanup(finish)
        return process

    def finish(self, process, status, creates=()):
        """The program must end on its own; checks standard error, status, the terminal, and that
        the scratch directory gained only `creates` and lost or changed nothing."""
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("the program is still waiting")
        self.assertEqual(process.stderr.read(), b"")
        self.assertEqual(process.returncode, status)
        self.assertEqual(self.terminal.settings(), self.before, "terminal settings after the run")
        after = self.snapshot()
        self.assertEqual(sorted(set(after) - set(self.entries_before)), sorted(creates))
        self.assertEqual({name: after.get(name) for name in self.entries_before},
                         self.entries_before)

    def check_prompt(self, args, shown, status, key, creates=(), limit=None, while_waiting=None,
                     type_ahead=b""):
        process = self.start(*args, limit=limit, type_ahead=type_ahead)
        expected = shown + PROMPT_SHOWN
        self.assertEqual(self.terminal.read(len(expected), timeout=10), expected)
        time.sleep(0.3)
        self.assertIsNone(process.poll(), "the program does not wait for a key")
        if while_waiting is not None:
            while_waiting()
        os.write(self.terminal.master, key)
        self.finish(process, status, creates)
        # The rest of the screen: the line end after the key, and no echo of it.
        self.assertEqual(self.terminal.read(100, timeout=0.1), e2e.CRLF)
        self.assertEqual(self.terminal.pending_input(), b"", "keyboard input left behind")

    def test_after_the_usage_stop_any_key_ends_the_wait(self):
        for key in (b"x", b"\r", b"\x03", b"\x1c", b"\x1b[A"):
            with self.subTest(key=key):
                self.check_prompt([], e2e.USAGE_AND_STOP, 0, key)

    def test_keys_typed_before_the_prompt_do_not_end_the_wait(self):
        self.check_prompt([], e2e.USAGE_AND_STOP, 0, b"z", type_ahead=b"abc")

    def test_after_an_error_the_status_is_kept(self):
        for key in (b"y", b"\x03"):
            with self.subTest(key=key):
                self.check_prompt(["in.txt", "out.txt"], e2e.error_report(53, e2e.AT_INPUT), 255,
                                  key)

    def test_files_are_complete_while_the_prompt_waits(self):
        self.put("IN.TXT", e2e.sample() * 20)
        expected = (e2e.sample_expected() * 20)[:1000]

        def output_complete():
            self.assertEqual(self.get("OUT.TXT"), expected)

        self.check_prompt(["in.txt", "out.txt"], e2e.error_report(61, e2e.AT_CONVERT), 255, b"k",
                          creates=["OUT.TXT"], limit=1000, while_waiting=output_complete)

    def test_no_prompt_after_a_normal_end(self):
        self.put("IN.TXT", e2e.sample())
        process = self.start("in.txt", "out.txt")
        self.finish(process, 0, creates=["OUT.TXT"])
        self.assertEqual(self.terminal.read(1, timeout=0.1), b"")
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())

    def test_input_redirected_reports_without_prompt(self):
        cases = (([], e2e.USAGE_AND_STOP, 0),
                 (["in.txt", "out.txt"], e2e.error_report(53, e2e.AT_INPUT), 255))
        for args, shown, status in cases:
            with self.subTest(args=args):
                process = self.start(*args, stdin=subprocess.DEVNULL)
                self.finish(process, status)
                self.assertEqual(self.terminal.read(len(shown) + 100, timeout=0.1), shown)

    def test_output_redirected_reports_without_prompt(self):
        cases = (([], e2e.USAGE_AND_STOP, 0),
                 (["in.txt", "out.txt"], e2e.error_report(53, e2e.AT_INPUT), 255))
        for args, shown, status in cases:
            with self.subTest(args=args), tempfile.TemporaryFile() as out:
                process = self.start(*args, stdout=out)
                self.finish(process, status)
                out.seek(0)
                self.assertEqual(out.read(), shown)
                self.assertEqual(self.terminal.read(1, timeout=0.1), b"")

if __name__ == "__main__":
    e2e.main()
