#!/usr/bin/env python3
"""A command text without a blank: the usage text, the stop report, exit status 0, no file."""

import os
import subprocess
import tempfile

import e2e_common as e2e

# Argument lists whose command text holds no blank.
NO_BLANK = (
    [],
    [""],
    ["   "],
    ["a\tb"],
    ["in.txt"],
)


class UsageAndStop(e2e.ScratchTest):
    def check_usage(self, args, stdout):
        run = self.run_program(*args, stdout=stdout)
        self.assertEqual(run.output, e2e.USAGE_AND_STOP, f"arguments {args!r}")
        self.assertEqual(run.status, 0, f"arguments {args!r}")

    def test_usage_into_a_pipe(self):
        for args in NO_BLANK:
            with self.subTest(args=args):
                self.check_usage(args, stdout=subprocess.PIPE)

    def test_usage_into_a_file(self):
        for args in NO_BLANK:
            with self.subTest(args=args), tempfile.TemporaryFile() as out:
                self.check_usage(args, stdout=out)

    def test_usage_needs_no_table(self):
        os.remove(self.path("AllChar.txt"))
        for args in NO_BLANK:
            with self.subTest(args=args):
                self.check_usage(args, stdout=subprocess.PIPE)

    def test_a_blank_after_leading_blanks_is_a_command(self):
        # Leading blanks are skipped; the blank after the input name splits the text, so the
        # table is wanted and its absence is reported.
        os.remove(self.path("AllChar.txt"))
        run = self.run_program("   in.txt out.txt")
        self.assert_error(run, 53, e2e.AT_TABLE)


if __name__ == "__main__":
    e2e.main()
