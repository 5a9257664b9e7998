#!/usr/bin/env python3
"""Chinese file names on the real program: a new output name is never created with a UTF-8
character cut in two by the 8.3 shortening, while existing files are still found by their short
form and names that are not UTF-8 keep the byte rule."""

import os
import unittest

import e2e_common as e2e

CHINESE_OUTPUT = "中文输出".encode()  # 12 bytes: the first eight end inside 输
CHINESE_INPUT = "中文输入文件".encode()  # found by its short form
GB2312_OUTPUT = "中文输出文件".encode("gb2312")  # 12 bytes, not UTF-8


class NewNames(e2e.ScratchTest):
    def test_names_cut_inside_a_character(self):
        # (what, input name, output name, entry put there first, error or None, the entry
        # that holds the converted text afterwards)
        cases = (
            ("new name cut inside a character", b"in.txt", CHINESE_OUTPUT, None, 64, None),
            ("extension cut inside a character", b"in.txt", "ab.x中".encode(), None, 64, None),
            ("the same name with the file present", b"in.txt", CHINESE_OUTPUT, CHINESE_OUTPUT,
             None, CHINESE_OUTPUT),
            ("short Chinese name", b"in.txt", "中文ab.txt".encode(), None, None,
             "中文AB.TXT".encode()),
            ("shortened between two characters", b"in.txt", "abcdefgh中文".encode(), None, None,
             "ABCDEFGH.中".encode()),
            ("long Chinese name as input", CHINESE_INPUT, b"out.txt", CHINESE_INPUT, None,
             b"OUT.TXT"),
            ("GB2312-encoded new name", b"in.txt", GB2312_OUTPUT, None, None,
             GB2312_OUTPUT[:8] + b"." + GB2312_OUTPUT[8:11]),
        )
        self.put("IN.TXT", e2e.sample())
        base = set(os.listdir(self.dir))
        for what, source, target, present, number, converted in cases:
            with self.subTest(what):
                if present is not None:
                    self.put(os.fsdecode(present), e2e.sample() if present == source else b"old")
                existing = set(os.listdir(self.dir))
                created = [] if converted is None or os.fsdecode(converted) in existing else [
                    os.fsdecode(converted)]
                changes = [] if converted is None else [os.fsdecode(converted)]
                try:
                    run = self.run_program(source, target, creates=created, changes=changes)
                    if number is not None:
                        self.assert_error(run, number, e2e.AT_OUTPUT)
                    else:
                        self.assertEqual((run.status, run.output), (0, b""))
                        self.assertEqual(self.get(os.fsdecode(converted)), e2e.sample_expected())
                finally:
                    for name in set(os.listdir(self.dir)) - base:
                        os.remove(self.path(name))


if __name__ == "__main__":
    e2e.main()
