#!/usr/bin/env python3
"""Fault drills on the real program: a full disk, keyboard signals, a console that cannot be
written, runs that are killed or told to end, and an unprivileged user meeting files it may not
touch."""

import functools
import os
import pwd
import resource
import shutil
import signal
import subprocess
import time
import unittest

import e2e_common as e2e


def limit_file_size(limit):
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


class DiskFull(e2e.ScratchTest):
    """A file-size limit stands for a disk that fills: each write-out is one 512-byte write."""

    def check_disk_full(self, copies, limit, offset, old_output=None):
        self.put("IN.TXT", e2e.sample() * copies)
        expected = e2e.sample_expected() * copies
        self.assertGreater(len(expected), limit)
        if old_output is not None:
            self.put("OUT.TXT", old_output)
        try:
            run = self.run_program("in.txt", "out.txt",
                                   creates=[] if old_output is not None else ["OUT.TXT"],
                                   changes=["OUT.TXT"],
                                   preexec_fn=functools.partial(limit_file_size, limit))
            self.assert_error(run, 61, offset)
            written = self.get("OUT.TXT")
            self.assertEqual(len(written), limit)
            self.assertEqual(written, expected[:limit])
        finally:
            if os.path.exists(self.path("OUT.TXT")):
                os.remove(self.path("OUT.TXT"))

    def test_disk_fills_during_the_conversion(self):
        # 20 copies of the sample give 8520 bytes of output, 16 full buffers and 328 bytes.
        for limit in (100, 1000, 512, 1024, 4096 + 7):
            with self.subTest(limit=limit):
                self.check_disk_full(20, limit, e2e.AT_CONVERT)

    def test_disk_fills_at_the_last_write_out(self):
        self.assertEqual(len(e2e.sample_expected()) * 20 // 512, 16, "output ends in buffer 17")
        for limit in (8192, 8192 + 100):
            with self.subTest(limit=limit):
                self.check_disk_full(20, limit, e2e.AT_END)

    def test_output_below_one_buffer_fills_the_disk_at_the_close(self):
        # The sample's output is below 512 bytes: the whole of it is written at the normal end.
        self.assertLess(len(e2e.sample_expected()), 512)
        self.assertGreater(len(e2e.sample_expected()), 425)
        for limit in (0, 1, 300, 425):
            with self.subTest(limit=limit):
                self.check_disk_full(1, limit, e2e.AT_END)

    def test_old_content_of_the_output_is_gone(self):
        self.check_disk_full(20, 1000, e2e.AT_CONVERT, old_output=b"old " * 5000)

    def test_standard_input_from_a_file_is_left_where_the_conversion_stopped(self):
        # Standard input from a file is read ahead, tens of KiB at a time; what was read and not
        # converted goes back at the end of the run, so the offset the caller shares is just
        # past the bytes converted: those kept, the refused block, and the byte whose statement
        # wrote it out.
        data = b"0123456789 line of ASCII\r\n" * 20000  # converted to itself
        limit = 100_000
        self.put("IN.TXT", data)
        with open(self.path("IN.TXT"), "rb") as stdin:
            run = self.run_program("con", "out.txt", stdin=stdin, creates=["OUT.TXT"],
                                   preexec_fn=functools.partial(limit_file_size, limit))
            offset = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
        self.assert_error(run, 61, e2e.AT_CONVERT)
        self.assertEqual(self.get("OUT.TXT"), data[:limit])
        refused_block_end = limit - limit % 512 + 512
        self.assertEqual(offset, refused_block_end + 1)


class KeyboardSignals(e2e.ScratchTest):
    def test_interrupt_and_quit_during_a_long_conversion_are_ignored(self):
        # The input comes through a pipe, a stretch between signals, so the run lasts as long
        # as the signals do however fast it converts.
        copies = 2_000
        sent = []

        def interrupt(process):
            for number in (signal.SIGINT, signal.SIGQUIT) * 3:
                process.stdin.write(e2e.sample() * copies)
                process.stdin.flush()
                time.sleep(0.015)
                self.assertIsNone(process.poll(), "the program ended before the input did")
                os.kill(process.pid, number)
                sent.append(number)
            process.stdin.close()

        run = self.run_program("con", "out.txt", creates=["OUT.TXT"], stdin=subprocess.PIPE,
                               during=interrupt)
        self.assertEqual((run.status, run.output), (0, b""), "a negative status is death by a signal")
        self.assertEqual(len(sent), 6)
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected() * copies * 6)


class ClosedConsole(e2e.ScratchTest):
    """Console writes that fail are ignored; the exit status stays what the run decided."""

    def test_closed_pipe(self):
        for args, status in (([], 0), (["in.txt", "out.txt"], 255)):
            with self.subTest(args=args):
                reading, writing = os.pipe()
                os.close(reading)
                try:
                    run = self.run_program(*args, stdout=writing)
                finally:
                    os.close(writing)
                self.assertEqual(run.status, status, "a negative status is death by a signal")

    def test_full_device(self):
        for args, status in (([], 0), (["in.txt", "out.txt"], 255)):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                run = self.run_program(*args, stdout=full)
                self.assertEqual(run.status, status)


def close_standard_output():
    os.close(1)


class ClosedStandardOutput(e2e.ScratchTest):
    """A standard output the caller closed is a device that fails, not a null device."""

    def test_the_console_words_fail(self):
        self.put("IN.TXT", e2e.sample())
        for word in ("scrn:", "cons:", "con"):
            with self.subTest(output=word):
                run = self.run_program("in.txt", word, preexec_fn=close_standard_output)
                self.assertEqual((run.status, run.output), (255, b""))

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "LeakSanitizer cannot check a program that strace traces")
    def test_the_report_is_a_device_error(self):
        # The report itself has nowhere to go; the attempt to write it shows which it is: the
        # first write of converted text fails.
        self.put("IN.TXT", e2e.sample())
        log = self.dir + ".strace"
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        run = self.run_program("in.txt", "scrn:", preexec_fn=close_standard_output,
                               prefix=["strace", "-qq", "-o", log, "-s", "200", "-e",
                                       "trace=write", "-e", "signal=none"])
        self.assertEqual(run.status, 255)
        with open(log) as f:
            self.assertIn("Device I/O error in module KRELVAN  at address 1000:0080", f.read())

    def test_a_disk_file_is_written_all_the_same(self):
        self.put("IN.TXT", e2e.sample())
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"],
                               preexec_fn=close_standard_output)
        self.assertEqual(run.status, 0)
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())


def close_standard_input():
    os.close(0)


class ClosedStandardInput(e2e.ScratchTest):
    """A standard input the caller closed is a device that fails, as a closed standard output
    is, under its names too; the output is left alone."""

    def test_console_input_fails_and_the_output_stays(self):
        self.put("OUT.TXT", b"old output")
        for name, offset in (("con", e2e.AT_CONVERT), ("c:/dev/stdin", e2e.AT_INPUT),
                             ("c:\\proc\\self\\fd\\0", e2e.AT_INPUT)):
            with self.subTest(input=name):
                run = self.run_program(name, "out.txt", preexec_fn=close_standard_input)
                self.assert_error(run, 57, offset)
                self.assertEqual(self.get("OUT.TXT"), b"old output")

    def test_a_closed_standard_output_named_as_a_file_fails(self):
        self.put("IN.TXT", e2e.sample())
        for name in ("c:/dev/stdout", "c:/proc/self/fd/1"):
            with self.subTest(output=name):
                run = self.run_program("in.txt", name, preexec_fn=close_standard_output)
                self.assertEqual((run.status, run.output), (255, b""))


class RefusedClose(e2e.ScratchTest):
    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "LeakSanitizer cannot check a program that strace traces")
    def test_a_close_refused_for_room_is_disk_full(self):
        # A file system that writes at the close (NFS, a quota) refuses it so.
        self.put("IN.TXT", e2e.sample())
        for error in ("ENOSPC", "EDQUOT"):
            with self.subTest(error=error):
                self.put("OUT.TXT", b"old output")
                run = self.run_program(
                    "in.txt", "out.txt", changes=["OUT.TXT"],
                    prefix=["strace", "-qq", "-o", "/dev/null", "-P", self.path("OUT.TXT"), "-e",
                            "trace=close", "-e", f"inject=close:error={error}"])
                self.assert_error(run, 61, e2e.AT_END)
                self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())


def blocked_reading(pid):
    """Whether the process waits in a read (of its input: it reads nothing else meanwhile)."""
    with open(f"/proc/{pid}/syscall") as f:
        return f.read().split()[:1] == ["0"]


def bytes_read(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


class EndedRuns(e2e.ScratchTest):
    """What a run leaves in its output when it is killed or told to end."""

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "LeakSanitizer cannot check a program that strace traces")
    def test_a_killed_run_leaves_the_old_file_or_a_beginning_of_the_new_output(self):
        old = b"old content, longer than the new " * 100_000
        self.put("IN.TXT", e2e.sample() * 3000)
        expected = e2e.sample_expected() * 3000
        self.assertGreater(len(old), len(expected))
        for call, nth in (("ftruncate", 1), ("write", 1), ("write", 2), ("write", 4)):
            with self.subTest(killed_at=f"{call} {nth}"):
                self.put("OUT.TXT", old)
                run = self.run_program(
                    "in.txt", "out.txt", changes=["OUT.TXT"],
                    prefix=["strace", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                            f"inject={call}:signal=SIGKILL:when={nth}"])
                self.assertNotEqual(run.status, 0)
                left = self.get("OUT.TXT")
                if left != old:
                    self.assertTrue(expected.startswith(left),
                                    f"{len(left)} bytes left, not the beginning of the output")
                    self.assertLess(len(left), len(expected))

    def test_terminate_and_hang_up_write_out_what_was_converted(self):
        copies = 200  # well within what the system layer gathers before it writes
        expected = e2e.sample_expected() * copies
        table = os.path.getsize(self.path("AllChar.txt"))
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(number).name):
                def feed_then_end(process):
                    fed = e2e.sample() * copies
                    process.stdin.write(fed)
                    process.stdin.flush()
                    deadline = time.monotonic() + 20
                    while not (bytes_read(process.pid) >= table + len(fed) and
                               blocked_reading(process.pid)):
                        self.assertLess(time.monotonic(), deadline, "the input was not taken")
                        time.sleep(0.005)
                    os.kill(process.pid, number)
                    process.stdin.close()

                run = self.run_program("con", "out.txt", creates=["OUT.TXT"],
                                       stdin=subprocess.PIPE, during=feed_then_end)
                self.assertEqual((run.status, run.output), (-number, b""))
                left = self.get("OUT.TXT")
                self.assertTrue(expected.startswith(left))
                # At least the blocks that direct writes would have written.
                self.assertGreaterEqual(len(left), len(expected) // 512 * 512)
                os.remove(self.path("OUT.TXT"))


class Unprivileged(e2e.UnprivilegedTest):
    def test_allowed_conversion(self):
        self.put("IN.TXT", e2e.sample(), mode=0o644)
        run = self.run_as_nobody("in.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())
        self.assertEqual(os.stat(self.path("OUT.TXT")).st_uid, pwd.getpwnam("nobody").pw_uid)

    def test_unreadable_table(self):
        self.put("IN.TXT", e2e.sample(), mode=0o644)
        os.chmod(self.path("AllChar.txt"), 0o000)
        run = self.run_as_nobody("in.txt", "out.txt")
        self.assert_error(run, 75, e2e.AT_TABLE)

    def test_unreadable_input(self):
        self.put("IN.TXT", e2e.sample(), mode=0o000)
        run = self.run_as_nobody("in.txt", "out.txt")
        self.assert_error(run, 75, e2e.AT_INPUT)

    def test_output_in_a_read_only_directory(self):
        self.put("IN.TXT", e2e.sample(), mode=0o644)
        os.mkdir(self.path("ro"), 0o555)
        os.chmod(self.path("ro"), 0o555)
        run = self.run_as_nobody("in.txt", "ro\\out.txt")
        self.assert_error(run, 75, e2e.AT_OUTPUT)

    def test_read_only_output_keeps_its_content(self):
        self.put("IN.TXT", e2e.sample(), mode=0o644)
        self.put("OUT.TXT", b"older content, to be kept", mode=0o444)
        run = self.run_as_nobody("in.txt", "out.txt")
        self.assert_error(run, 75, e2e.AT_OUTPUT)
        self.assertEqual(self.get("OUT.TXT"), b"older content, to be kept")


if __name__ == "__main__":
    e2e.main()
