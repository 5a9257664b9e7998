#!/usr/bin/env python3
"""Directories on the way that the user may not search or read, on the real program run as the
user nobody: the refusal is reported as what it is, at any depth, and only a directory that
really is not there is "Path not found"."""

import os

import e2e_common as e2e


class RefusedDirectories(e2e.UnprivilegedTest):
    def setUp(self):
        super().setUp()
        self.put("IN.TXT", e2e.sample(), mode=0o644)
        # Each top directory holds a directory and in it X, a copy of the sample.
        for top, middle, mode in (("D", "E", 0o000),  # may not be searched or read
                                  ("S", "E", 0o111),  # may be searched, not read
                                  ("t", "e", 0o111),  # the same, its entries in lower case
                                  ("A", "E", 0o755)):
            os.makedirs(self.path(top, middle))
            os.chmod(self.path(top, middle), 0o777)
            self.put(os.path.join(top, middle, "X"), e2e.sample(), mode=0o644)
            os.chmod(self.path(top), mode)
        os.makedirs(self.path("A", "B", "C"))
        os.chmod(self.path("A", "B"), 0o000)
        os.mkdir(self.path("drop"))
        os.chmod(self.path("drop"), 0o333)  # may be written and searched, not read

    def test_refused_directories_on_the_way(self):
        # (input, output, error or None, the entry created)
        cases = (
            ("d\\e\\x", "out.txt", 75, None),
            ("d\\x", "out.txt", 75, None),
            ("in.txt", "d\\e\\x", 75, None),
            ("in.txt", "d\\x", 75, None),
            ("a\\b\\c\\x", "out.txt", 75, None),
            ("in.txt", "a\\b\\c\\x", 75, None),
            # searched by the exact spelling: found, and a new file made
            ("s\\e\\x", "out.txt", None, "OUT.TXT"),
            ("in.txt", "s\\e\\new", None, "S/E/NEW"),
            # another spelling, found by asking for each case form without reading them
            ("t\\e\\x", "out.txt", None, "OUT.TXT"),
            # a directory that may be written but not read still takes a new file
            ("in.txt", "drop\\out.txt", None, "drop/OUT.TXT"),
            # really absent
            ("a\\nope\\x", "out.txt", 76, None),
            ("a\\e\\nope", "out.txt", 53, None),
            ("in.txt", "a\\nope\\x", 76, None),
        )
        for source, target, number, created in cases:
            with self.subTest(source=source, target=target):
                try:
                    run = self.run_as_nobody(source, target, creates=[created] if created else [])
                    if number is not None:
                        self.assert_error(run, number,
                                          e2e.AT_INPUT if target == "out.txt" else e2e.AT_OUTPUT)
                    else:
                        self.assertEqual((run.status, run.output), (0, b""))
                        self.assertEqual(self.get(created), e2e.sample_expected())
                finally:
                    if created:
                        os.remove(self.path(created))


if __name__ == "__main__":
    e2e.main()
