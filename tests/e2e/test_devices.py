#!/usr/bin/env python3
"""The program as a filter and on devices: standard input and output as files, pipes, the null
device and terminals; pipes and terminals named as files; a reader that goes away."""

import itertools
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import termios
import threading
import time

import e2e_common as e2e
from test_prompt import Terminal


def cell(lead, trail):
    """The table's entry for the pair lead, trail, trailing blanks removed."""
    lines = e2e.read_bytes(e2e.ALLCHAR).split(b"\r\n")
    return lines[(lead - 0xA1) * 94 + (trail - 0xA1)][:3].rstrip(b" ")


def filter_text():
    """An input longer than any read-ahead, with bad pairs, a lead byte dropped before an ASCII
    byte and control bytes (but no 0x1A), and its conversion."""
    copies = 400
    return (e2e.sample() * copies + b"\x80\xff\xa1\xa0\xb0A\x00\x7f\t\r\n",
            e2e.sample_expected() * copies + b"(80FF)(A1A0)A\x00\x7f\t\r\n")


def chunks(data, size):
    return (data[start:start + size] for start in range(0, len(data), size))


class PipeInput:
    """Standard input from a pipe that the test fills with `pieces` while the program runs
    (pass `during` to run_program); `after_piece(process, index)` runs after each piece."""

    def __init__(self, pieces, after_piece=None):
        self.pieces, self.after_piece = pieces, after_piece
        self.read_end, self.write_end = os.pipe()
        self.written = 0
        self.broken = False

    def during(self, process):
        os.close(self.read_end)  # the program holds its own copy
        self.read_end = None
        try:
            for index, piece in enumerate(self.pieces):
                view = memoryview(piece)
                while view:
                    count = os.write(self.write_end, view)
                    self.written += count
                    view = view[count:]
                if self.after_piece is not None:
                    self.after_piece(process, index)
        except BrokenPipeError:
            self.broken = True
        finally:
            os.close(self.write_end)
            self.write_end = None

    def close(self):
        for fd in (self.read_end, self.write_end):
            if fd is not None:
                os.close(fd)
        self.read_end = self.write_end = None


class ResetSocket:
    """Standard input from a socket that delivers `data` and then fails with a connection
    reset: the peer closes while a byte it was sent lies unread."""

    def __init__(self, data):
        self.data = data
        self.program_end, self.peer = socket.socketpair()

    def during(self, process):
        self.peer.sendall(self.data)
        self.program_end.sendall(b"unread")
        self.program_end.close()
        self.peer.close()

    def close(self):
        self.program_end.close()
        self.peer.close()


class Pty(Terminal):
    """A pseudo-terminal pair with the settings it is made with, LF to CR LF on output among
    them; the slave side is what the program gets."""

    def __init__(self, test):
        self.master, self.slave = os.openpty()
        test.addCleanup(self.close)
        self.name = os.ttyname(self.slave)

    def set_unusual(self):
        """Settings a user may well have that a switch to raw transfer and back would lose."""
        settings = self.settings()
        settings[0] |= termios.IXANY
        settings[3] &= ~termios.ECHOCTL
        settings[6] = list(settings[6])
        settings[6][termios.VMIN] = 5
        settings[6][termios.VTIME] = 7
        termios.tcsetattr(self.slave, termios.TCSANOW, settings)
        return self.settings()

    def rest(self):
        """Everything the master side still gets, until it stays quiet for a moment."""
        data = b""
        while True:
            more = self.read(1, timeout=0.3)
            if not more:
                return data
            data += more

    def dos_name(self):
        return "c:" + self.name.replace("/", "\\")


def on_a_terminal(data):
    """What a terminal shows of `data` with its output processing on: LF becomes CR LF."""
    return data.replace(b"\n", b"\r\n")


class FilterForms(e2e.ScratchTest):
    """Standard input and output stand in for the files: the same bytes as between two disk
    files."""

    def run_with_input(self, source, data, *args, **options):
        """Runs with standard input from the file IN.TXT holding `data` or from a pipe."""
        if source == "file":
            with open(self.path("IN.TXT"), "rb") as stdin:
                return self.run_program(*args, stdin=stdin, **options)
        feed = PipeInput(chunks(data, 1000))
        try:
            return self.run_program(*args, stdin=feed.read_end, during=feed.during, **options)
        finally:
            feed.close()

    def check_converted(self, source, data, args, created, expected):
        """A run that succeeds, its output `expected` in the file it creates, on standard
        output when `created` is None, or nowhere when it is ""."""
        run = self.run_with_input(source, data, *args, creates=[created] if created else [])
        self.assertEqual(run.status, 0)
        if created:
            self.assertEqual(run.output, b"")
            self.assertEqual(self.get(created), expected)
            os.remove(self.path(created))
        else:
            self.assertEqual(run.output, b"" if created == "" else expected)

    def test_standard_input_from_a_file_and_from_a_pipe(self):
        data, expected = filter_text()
        self.put("IN.TXT", data)
        reference = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((reference.status, reference.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), expected)
        os.remove(self.path("OUT.TXT"))
        # (output, where its bytes show: the file it creates, None for standard output, "" for
        # nowhere)
        outputs = (("out.txt", "OUT.TXT"), ("scrn:", None), ("cons:", None), ("con.txt", None),
                   ("nul", ""))
        for source in ("file", "pipe"):
            for output, created in outputs:
                with self.subTest(source=source, output=output):
                    self.check_converted(source, data, ["con", output], created, expected)

    def test_standard_output_to_a_pipe_a_file_and_the_null_device(self):
        data, expected = filter_text()
        self.put("IN.TXT", data)
        for output in ("scrn:", "cons:", "con", "con.txt"):
            with self.subTest(output=output, stdout="pipe"):
                run = self.run_program("in.txt", output)
                self.assertEqual((run.status, run.output), (0, expected))
            with self.subTest(output=output, stdout="file"), tempfile.TemporaryFile() as file:
                run = self.run_program("in.txt", output, stdout=file)
                self.assertEqual((run.status, run.output), (0, expected))
            with self.subTest(output=output, stdout="null"), open(os.devnull, "wb") as null:
                run = self.run_program("in.txt", output, stdout=null)
                self.assertEqual(run.status, 0)

    def test_pipes_named_as_files(self):
        data, expected = filter_text()
        place = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, place)
        fifo = os.path.join(place, "fifo")
        os.mkfifo(fifo)
        # Whatever happens to the run, a thread blocked in opening the FIFO gets released.
        self.addCleanup(lambda: os.close(os.open(fifo, os.O_RDWR)))
        got = {}

        def feed():
            with open(fifo, "wb") as pipe:
                pipe.write(data)

        def drain():
            with open(fifo, "rb") as pipe:
                got["bytes"] = pipe.read()

        self.put("IN.TXT", data)
        for args, other_side, creates in (([fifo, "out.txt"], feed, ["OUT.TXT"]),
                                          (["in.txt", fifo], drain, [])):
            with self.subTest(args=args):
                thread = threading.Thread(target=other_side, daemon=True)
                thread.start()
                run = self.run_program(*args, creates=creates)
                thread.join(timeout=30)
                self.assertFalse(thread.is_alive())
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get("OUT.TXT") if creates else got["bytes"], expected)

    def test_end_of_file_byte_passes_through_from_the_console(self):
        entry = cell(0xB0, 0xA1)
        data = b"ab\x1acd\xb0\xa1\x1a\xb0\x1aef"
        with_marks = b"ab\x1acd" + entry + b"\x1a\x1aef"
        # A character device named as a file takes every byte but 0x1A; the screen and
        # console words take them all; a disk input ends at its first 0x1A.
        cases = (
            ("file", ["con", "out.txt"], "OUT.TXT", with_marks),
            ("pipe", ["con", "out.txt"], "OUT.TXT", with_marks),
            ("pipe", ["con", "scrn:"], None, with_marks),
            ("file", ["con", "cons:"], None, with_marks),
            ("pipe", ["con", "con.txt"], None, b"abcd" + entry + b"ef"),
            ("file", ["in.txt", "scrn:"], None, b"ab"),
        )
        self.put("IN.TXT", data)
        for source, args, created, expected in cases:
            with self.subTest(source=source, args=args):
                self.check_converted(source, data, args, created, expected)

    def test_report_follows_the_converted_text(self):
        # The input from standard input fails after it delivered its bytes: the report comes
        # after every converted byte, on the same standard output.
        entry = cell(0xB0, 0xA1)
        data = e2e.sample() * 50 + b"end \xb0\xa1\x1a\r\n"
        converted = e2e.sample_expected() * 50 + b"end " + entry
        report = e2e.error_report(57, e2e.AT_CONVERT)
        for output, text in (("scrn:", converted + b"\x1a\r\n"), ("cons:", converted + b"\x1a\r\n"),
                             ("con.txt", converted + b"\r\n")):
            for stdout in ("pipe", "file"):
                with self.subTest(output=output, stdout=stdout):
                    source = ResetSocket(data)
                    self.addCleanup(source.close)
                    with tempfile.TemporaryFile() as file:
                        run = self.run_program(
                            "con", output, stdin=source.program_end.fileno(), during=source.during,
                            stdout=file if stdout == "file" else subprocess.PIPE)
                    self.assertEqual(run.status, 255)
                    self.assertEqual(run.output, text + report)
        # The same failure with a disk file as the output: its bytes are all written out.
        source = ResetSocket(data)
        self.addCleanup(source.close)
        run = self.run_program("con", "out.txt", stdin=source.program_end.fileno(),
                               during=source.during, creates=["OUT.TXT"])
        self.assert_error(run, 57, e2e.AT_CONVERT)
        self.assertEqual(self.get("OUT.TXT"), converted + b"\x1a\r\n")


class Terminals(e2e.ScratchTest):
    def test_terminal_sees_each_converted_byte_at_once(self):
        # Standard input is a pipe fed piece by piece; each piece's conversion must be on the
        # terminal before the next piece is sent, the terminal's own LF to CR LF included.
        pieces = [e2e.sample(), b"a line of its own\n", e2e.sample() * 3, b"\xb0\xa1.\r\n", b"x"]
        converted = [e2e.sample_expected(), b"a line of its own\n", e2e.sample_expected() * 3,
                     cell(0xB0, 0xA1) + b".\r\n", b"x"]
        for output in ("scrn:", "cons:", "con.txt"):
            with self.subTest(output=output):
                pty = Pty(self)
                before = pty.settings()

                def shown_at_once(process, index):
                    expected = on_a_terminal(converted[index])
                    self.assertEqual(pty.read(len(expected), timeout=10), expected)
                    self.assertIsNone(process.poll(), "the program ended before its input")

                feed = PipeInput(pieces, after_piece=shown_at_once)
                self.addCleanup(feed.close)
                run = self.run_program("con", output, stdin=feed.read_end, stdout=pty.slave,
                                       during=feed.during)
                self.assertEqual(run.status, 0)
                self.assertEqual(pty.rest(), b"")
                self.assertEqual(pty.settings(), before)

    def test_console_on_a_terminal_is_left_as_the_user_set_it(self):
        text = b"one\ntwo\r\n\xb0\xa1\n"
        expected = b"one\ntwo\r\n" + cell(0xB0, 0xA1) + b"\n"
        self.put("IN.TXT", text)
        for output in ("scrn:", "cons:", "con"):
            with self.subTest(output=output):
                pty = Pty(self)
                before = pty.set_unusual()
                run = self.run_program("in.txt", output, stdout=pty.slave)
                self.assertEqual(run.status, 0)
                self.assertEqual(pty.rest(), on_a_terminal(expected))
                self.assertEqual(pty.settings(), before)
        # As input the terminal keeps its line editing: CR arrives as LF, what is typed is
        # echoed, and Ctrl-D at the start of a line ends the input.
        pty = Pty(self)
        before = pty.settings()

        def type_lines(process):
            time.sleep(0.3)
            os.write(pty.master, b"ab\rcd\xb0\xa1\n")
            time.sleep(0.1)
            os.write(pty.master, b"\x04")

        run = self.run_program("con", "out.txt", stdin=pty.slave, during=type_lines,
                               creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), b"ab\ncd" + cell(0xB0, 0xA1) + b"\n")
        self.assertTrue(pty.rest().startswith(b"ab\r\ncd\xb0\xa1\r\n"), "the typed text echoed")
        self.assertEqual(pty.settings(), before)

    def test_terminal_named_as_output_takes_the_bytes_unchanged(self):
        text = b"one\ntwo\r\nthree\n\tfour\r\xb0\xa1\n\x7f\x00end"
        expected = b"one\ntwo\r\nthree\n\tfour\r" + cell(0xB0, 0xA1) + b"\n\x7f\x00end"
        self.put("IN.TXT", text)
        for form in ("dos", "host"):
            with self.subTest(form=form):
                pty = Pty(self)
                before = pty.set_unusual()
                run = self.run_program("in.txt", pty.dos_name() if form == "dos" else pty.name)
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(pty.rest(), expected)
                self.assertEqual(pty.settings(), before, "the terminal's settings given back")
        # A run that ends on an error gives the settings back too.
        with self.subTest(end="error"):
            pty = Pty(self)
            before = pty.set_unusual()
            source = ResetSocket(text)
            self.addCleanup(source.close)
            run = self.run_program("con", pty.dos_name(), stdin=source.program_end.fileno(),
                                   during=source.during)
            self.assert_error(run, 57, e2e.AT_CONVERT)
            self.assertEqual(pty.rest(), expected)
            self.assertEqual(pty.settings(), before, "the terminal's settings given back")

    def test_terminal_named_as_output_keeps_its_settings_when_the_run_fails(self):
        pty = Pty(self)
        before = pty.set_unusual()
        run = self.run_program("kybd:", pty.dos_name())
        self.assert_error(run, 5, e2e.AT_CONVERT)
        self.assertEqual(pty.rest(), b"")
        self.assertEqual(pty.settings(), before)

    def test_terminal_named_as_input_gives_the_bytes_unchanged(self):
        # Bytes a terminal's line discipline would turn, take away or act on; then enough to
        # make the output reach its file-size limit, which ends the run.
        special = b"ab\rcd\n\x04\x03\x1c\x1a\x7f\x15\x17\x12\x16\x13\x11\x00\xb0\xa1"
        data = special + b"x" * 1100
        expected = special[:-2] + cell(0xB0, 0xA1) + b"x" * 1100
        limit = 512
        pty = Pty(self)
        before = pty.set_unusual()

        def type_once_raw(process):
            deadline = time.monotonic() + 5
            while pty.settings() == before:
                self.assertIsNone(process.poll(), "the program ended before it read")
                self.assertLess(time.monotonic(), deadline, "the terminal was not switched")
                time.sleep(0.01)
            e2e.write_all(pty.master, data)

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        run = self.run_program(pty.dos_name(), "out.txt", creates=["OUT.TXT"],
                               during=type_once_raw, preexec_fn=limit_file_size)
        self.assert_error(run, 61, e2e.AT_CONVERT)
        self.assertEqual(self.get("OUT.TXT"), expected[:limit])
        self.assertEqual(pty.rest(), b"", "nothing echoed")
        self.assertEqual(pty.settings(), before, "the terminal's settings given back")


class GoneReader(e2e.ScratchTest):
    """Standard output is a pipe whose reader stops after 100 bytes: the run ends with an
    error as soon as a write meets the closed pipe, instead of converting the rest into
    nothing. Each input is far longer than any buffer on the way, and the program may have
    read only a small part of it when it ends."""

    read_at_most = 16 * 1024 * 1024

    def pipeline(self, args, stdin):
        program = subprocess.Popen([e2e.PROGRAM, *args], cwd=self.dir, stdin=stdin,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        head = subprocess.Popen(["head", "-c", "100"], stdin=program.stdout,
                                stdout=subprocess.PIPE)
        program.stdout.close()
        self.addCleanup(lambda: program.poll() is None and program.kill())
        return program, head

    def finish(self, program, head):
        shown = head.communicate(timeout=30)[0]
        self.assertEqual(head.returncode, 0)
        self.assertEqual(shown, e2e.sample_expected()[:100])
        # Converting all of the input at one system call per byte would take minutes.
        deadline = time.monotonic() + 30
        # Ended, but not yet reaped, so that its count of bytes read can still be seen.
        while os.waitid(os.P_PID, program.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None:
            self.assertLess(time.monotonic(), deadline, "the program went on after its reader")
            time.sleep(0.01)
        with open(f"/proc/{program.pid}/io") as counts:
            read = int(dict(line.split(": ") for line in counts.read().splitlines())["rchar"])
        self.assertLess(read, self.read_at_most, "the program read on after the error")
        self.assertEqual(program.wait(), 255)
        self.assertEqual(program.stderr.read(), b"")
        program.stderr.close()

    def test_disk_input_to_a_reader_that_stops(self):
        copies = 64 * 1024 * 1024 // len(e2e.sample())
        self.put("BIG.GB", e2e.sample() * copies)
        program, head = self.pipeline(["big.gb", "scrn:"], subprocess.DEVNULL)
        self.finish(program, head)

    def test_piped_input_to_a_reader_that_stops(self):
        piece = e2e.sample() * (65536 // len(e2e.sample()))
        total = 96 * 1024 * 1024
        feed = PipeInput(itertools.repeat(piece, total // len(piece)))
        self.addCleanup(feed.close)
        program, head = self.pipeline(["con", "scrn:"], feed.read_end)
        feeder = threading.Thread(target=feed.during, args=(program,))
        feeder.start()
        try:
            self.finish(program, head)
        finally:
            feeder.join(timeout=60)
        self.assertFalse(feeder.is_alive())
        self.assertTrue(feed.broken, "the program read all of its input")
        # What the feeder got rid of: what the program read, and what the pipe still held.
        self.assertLess(feed.written, self.read_at_most + 1024 * 1024)


if __name__ == "__main__":
    e2e.main()
