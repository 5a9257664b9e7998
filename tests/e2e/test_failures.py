#!/usr/bin/env python3
"""Failures in the order of the main sequence: the report, exit status 255, and the files as the
failing step leaves them (every run also checks that nothing else in its directory changed)."""

import errno
import functools
import os
import resource
import shutil
import subprocess
import unittest

import e2e_common as e2e


def limit_open_files(limit):
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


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
