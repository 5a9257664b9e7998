#!/usr/bin/env python3
"""Failures in the order of the main sequence: the report, exit status 255, and the files as the
failing step leaves them (every run also checks that nothing else in its directory changed)."""

import errno
import fcntl
import functools
import os
import resource
import shutil
import subprocess
import unittest

import e2e_common as e2e


OLD = b"old output, to be kept whole " * 100  # longer than a block


def injecting(path, call, error, when=1):
    """A prefix that runs the program under strace, with the `when`th `call` on `path` failing
    with `error`."""
    return ["strace", "-qq", "-o", "/dev/null", "-P", path, "-e", f"trace={call}", "-e",
            f"inject={call}:error={error}:when={when}"]


needs_strace = unittest.skipIf(
    shutil.which("strace") is None or os.environ.get("GB2UTF8_SANITIZED"),
    "needs strace (and a program LeakSanitizer does not check)")


def limit_open_files(limit):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


class OldOutputKept(e2e.ScratchTest):
    """The old content of an existing output goes just before the first converted bytes are
    written: a run that fails before it converted any, or whose cut the host refuses, leaves
    it whole."""

    def setUp(self):
        super().setUp()
        self.put("IN.TXT", e2e.sample() * 10)  # more than a block of output
        self.put("OUT.TXT", OLD)

    def test_a_failure_before_the_first_converted_byte(self):
        folder = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            run = self.run_program("con", "out.txt", stdin=folder)
        finally:
            os.close(folder)
        self.assert_error(run, 57, e2e.AT_CONVERT)
        self.assertEqual(self.get("OUT.TXT"), OLD)

    @needs_strace
    def test_a_read_error_on_the_first_block(self):
        run = self.run_program("in.txt", "out.txt",
                               prefix=injecting(self.path("IN.TXT"), "read", "EIO"))
        self.assert_error(run, 57, e2e.AT_CONVERT)
        self.assertEqual(self.get("OUT.TXT"), OLD)

    @needs_strace
    def test_a_cut_that_fails_is_reported_by_its_class_and_nothing_is_written(self):
        for error, number in (("EIO", 57), ("EPERM", 75), ("EACCES", 75)):
            with self.subTest(error=error):
                run = self.run_program("in.txt", "out.txt",
                                       prefix=injecting(self.path("OUT.TXT"), "ftruncate", error))
                self.assert_error(run, number, e2e.AT_CONVERT)
                self.assertEqual(self.get("OUT.TXT"), OLD)

    def test_a_file_that_may_not_shrink_is_not_written_over(self):
        # A memory file sealed against shrinking: the host refuses the cut (EPERM), as a file
        # system that cannot shrink a file does.
        if not hasattr(os, "memfd_create") or not hasattr(fcntl, "F_SEAL_SHRINK"):
            self.skipTest("no sealed memory files here")
        sealed = os.memfd_create("old output", os.MFD_ALLOW_SEALING)
        self.addCleanup(os.close, sealed)
        e2e.write_all(sealed, OLD)
        fcntl.fcntl(sealed, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK)
        run = subprocess.run([e2e.PROGRAM, "in.txt", f"c:/proc/self/fd/{sealed}"], cwd=self.dir,
                             pass_fds=[sealed], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=60)
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (255, e2e.error_report(75, e2e.AT_CONVERT), b""))
        self.assertEqual(os.pread(sealed, len(OLD) + 1, 0), OLD)


class ReadErrorAtTheEnd(e2e.ScratchTest):
    """A read of the input that fails where it would have found the end is a failure like any
    other, not the end: the run reports it, with all it converted before in the output."""

    def reads_to_the_end(self, name):
        """The read of the input that finds its end, counted from 1 among the reads of that
        file, by a traced run; and that run's output."""
        log = self.dir + ".strace"
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"],
                               prefix=["strace", "-qq", "-o", log, "-P", self.path(name), "-e",
                                       "trace=read"])
        self.assertEqual((run.status, run.output), (0, b""))
        with open(log) as f:
            results = [line.rsplit("=", 1)[1].split()[0] for line in f if line.startswith("read(")]
        self.assertIn("0", results, f"no read found the end of {name}: {results}")
        return results.index("0") + 1, self.get("OUT.TXT")

    @needs_strace
    def test_the_read_that_would_find_the_end_fails(self):
        # The end inside the first read-ahead, just behind a full one, and far past the first.
        for copies, extra in ((10, b""), (0, b"x" * 8192), (400, b"tail")):
            with self.subTest(size=len(e2e.sample()) * copies + len(extra)):
                if os.path.exists(self.path("OUT.TXT")):
                    os.remove(self.path("OUT.TXT"))
                self.put("IN.TXT", e2e.sample() * copies + extra)
                when, converted = self.reads_to_the_end("IN.TXT")
                run = self.run_program("in.txt", "out.txt", changes=["OUT.TXT"],
                                       prefix=injecting(self.path("IN.TXT"), "read", "EIO", when))
                self.assert_error(run, 57, e2e.AT_CONVERT)
                self.assertEqual(self.get("OUT.TXT"), converted)


class FailureOrder(e2e.ScratchTest):
    def test_missing_table_touches_neither_file(self):
        os.remove(self.path("AllChar.txt"))
        self.put("IN.TXT", e2e.sample())
        for output_exists in (False, True):
            with self.subTest(output_exists=output_exists):
                if output_exists:
                    self.put("OUT.TXT", b"previous output")
                run = self.run_program("in.txt", "out.txt")
                self.assertEqual(run.output, b"\r\nFile not found in module KRELVAN  at address "
                                             b"1000:0050\r\n")
                self.assertEqual(run.status, 255)

    def test_running_program_as_output_is_a_sharing_violation(self):
        # A program file that runs cannot be opened for writing (ETXTBSY): another program holds
        # it, as a sharing violation says.
        self.put("IN.TXT", e2e.sample())
        shutil.copy(shutil.which("sleep"), self.path("SLEEPER"))
        os.chmod(self.path("SLEEPER"), 0o755)
        sleeper = subprocess.Popen([self.path("SLEEPER"), "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        try:
            os.close(os.open(self.path("SLEEPER"), os.O_WRONLY))
            self.skipTest("this system lets a running program's file be opened for writing")
        except OSError as refused:
            if refused.errno != errno.ETXTBSY:
                raise
        run = self.run_program("in.txt", "sleeper")
        self.assert_error(run, 70, e2e.AT_OUTPUT)

    def test_missing_input_leaves_the_output_alone(self):
        for output_exists in (False, True):
            with self.subTest(output_exists=output_exists):
                if output_exists:
                    self.put("OUT.TXT", b"previous output")
                run = self.run_program("in.txt", "out.txt")
                self.assert_error(run, 53, e2e.AT_INPUT)

    def test_bad_output_names_write_nothing(self):
        # (arguments, error number)
        cases = (
            (["in.txt  b"], 64),
            (["in.txt", " b"], 64),
            (["in.txt "], 52),
            (["in.txt", ""], 52),
            (["in.txt", "*"], 64),
            (["in.txt", "out?.txt"], 64),
            (["in.txt", "a+b"], 64),
            (["in.txt", "a.b.c"], 64),
            (["in.txt", "..\\" * 40 + "x"], 64),
            (["in.txt", "d:out.txt"], 68),
            (["in.txt", "pipe:"], 80),
            (["in.txt", "kybd:"], 54),
        )
        self.put("IN.TXT", e2e.sample())
        for args, number in cases:
            with self.subTest(args=args):
                run = self.run_program(*args)
                self.assert_error(run, number, e2e.AT_OUTPUT)

    def test_bad_input_names(self):
        cases = (
            (["d:in.txt", "out.txt"], 68),
            (["scrn:", "out.txt"], 54),
            (["in*.txt", "out.txt"], 64),
        )
        for args, number in cases:
            with self.subTest(args=args):
                run = self.run_program(*args)
                self.assert_error(run, number, e2e.AT_INPUT)

    def test_same_file_as_input_and_output_is_refused_and_kept(self):
        self.put("X", e2e.sample())
        os.link(self.path("X"), self.path("hard"))
        os.symlink("X", self.path("soft"))
        real = os.path.realpath(self.dir)
        cases = (
            ("x", "x"),
            ("x", "X"),
            ("X", "x"),
            ("x", "./x"),
            ("x", ".\\x"),
            ("x", "c:" + real.replace("/", "\\") + "\\x"),
            ("x", real + "/x"),
            ("x", "hard"),
            ("hard", "x"),
            ("x", "soft"),
            ("soft", "x"),
        )
        for typed_input, typed_output in cases:
            with self.subTest(input=typed_input, output=typed_output):
                run = self.run_program(typed_input, typed_output)
                self.assert_error(run, 55, e2e.AT_OUTPUT)
                self.assertEqual(self.get("X"), e2e.sample())

    def test_directory_is_no_file(self):
        os.mkdir(self.path("d"))
        self.put("IN.TXT", e2e.sample())
        run = self.run_program("d", "out.txt")
        self.assert_error(run, 75, e2e.AT_INPUT)
        run = self.run_program("in.txt", "d")
        self.assert_error(run, 75, e2e.AT_OUTPUT)

    def test_missing_directory_on_the_way(self):
        self.put("IN.TXT", e2e.sample())
        cases = (
            (["nodir\\in.txt", "out.txt"], e2e.AT_INPUT),
            (["in.txt\\x", "out.txt"], e2e.AT_INPUT),
            (["in.txt", "nodir\\out.txt"], e2e.AT_OUTPUT),
            (["in.txt", "nodir/out.txt"], e2e.AT_OUTPUT),
        )
        for args, offset in cases:
            with self.subTest(args=args):
                run = self.run_program(*args)
                self.assert_error(run, 76, offset)

    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "the sanitizers' own start-up needs descriptors this drill takes away")
    def test_no_descriptor_left_is_too_many_files(self):
        # Standard input, output and error take descriptors 0 to 2, and the fourth serves the
        # table and then the input: none is left for the output.
        self.put("IN.TXT", e2e.sample())
        run = self.run_program("in.txt", "out.txt",
                               preexec_fn=functools.partial(limit_open_files, 4))
        self.assert_error(run, 67, e2e.AT_OUTPUT)

    def test_keyboard_as_input_cannot_be_tested_for_its_end(self):
        run = self.run_program("kybd:", "out.txt", creates=["OUT.TXT"])
        self.assert_error(run, 5, e2e.AT_CONVERT)
        self.assertEqual(self.get("OUT.TXT"), b"")


if __name__ == "__main__":
    e2e.main()
