#!/usr/bin/env python3
"""Which host entry a typed name reaches, on the real program: a long host name only by its
whole name (never by its 8.3 abbreviation), the spelling typed before any other, and the way
to the current directory and above it as the host's own directories."""

import os
import shutil
import unittest

import e2e_common as e2e

PRECIOUS = b"precious, not to be touched\n"


class Abbreviations(e2e.ScratchTest):
    """An abbreviation is not a name: for outputs, inputs and directories on the way."""

    # (long host entry, its 8.3 abbreviation as typed, the entry the abbreviation creates)
    LONG_NAMES = (
        ("index.html", "index.htm", "INDEX.HTM"),
        ("config.json", "config.jso", "CONFIG.JSO"),
        ("Photo.JPEG", "photo.jpe", "PHOTO.JPE"),
        ("abcdefghijk", "abcdefgh.ijk", "ABCDEFGH.IJK"),
    )

    def test_an_abbreviated_output_creates_its_own_file(self):
        self.put("IN.TXT", e2e.sample())
        for long_name, typed, created in self.LONG_NAMES:
            with self.subTest(typed=typed):
                self.put(long_name, PRECIOUS)
                run = self.run_program("in.txt", typed, creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
                self.assertEqual(self.get(long_name), PRECIOUS)
                os.remove(self.path(created))
                os.remove(self.path(long_name))

    def test_an_abbreviated_input_is_not_found(self):
        for long_name, typed, _ in self.LONG_NAMES:
            with self.subTest(typed=typed):
                self.put(long_name, e2e.sample())
                run = self.run_program(typed, "out.txt")
                self.assert_error(run, 53, e2e.AT_INPUT)
                os.remove(self.path(long_name))

    def test_the_whole_name_in_any_case_still_reaches_the_long_entry(self):
        self.put("IN.TXT", e2e.sample())
        os.mkdir(self.path("Documents"))
        for typed, entry in (("index.html", "index.html"), ("Index.HTML", "index.html"),
                             ("documents\\in.txt", os.path.join("Documents", "in.txt"))):
            with self.subTest(typed=typed):
                self.put(entry, PRECIOUS)
                run = self.run_program("in.txt", typed, changes=[entry])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(entry), e2e.sample_expected())
                os.remove(self.path(entry))

    def test_an_abbreviated_directory_is_not_on_the_way(self):
        self.put("IN.TXT", e2e.sample())
        os.mkdir(self.path("Documents"))
        self.put(os.path.join("Documents", "in.txt"), e2e.sample())
        run = self.run_program("document.s\\in.txt", "out.txt")
        self.assert_error(run, 76, e2e.AT_INPUT)
        run = self.run_program("in.txt", "document.s\\out.txt")
        self.assert_error(run, 76, e2e.AT_OUTPUT)


class SpellingTyped(e2e.ScratchTest):
    """The spelling typed wins, and is found without reading the directory."""

    def test_the_table_spelt_as_typed_comes_before_other_spellings(self):
        # ALLCHAR.TXT comes first in byte order; a listing would have taken it.
        with open(e2e.ALLCHAR, "rb") as f:
            lines = f.read().split(b"\r\n")
        self.put("ALLCHAR.TXT", b"\r\n".join(lines[1:] + [lines[0]]))
        self.put("IN.TXT", e2e.sample())
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "LeakSanitizer cannot check a program that strace traces")
    def test_a_filter_run_in_a_large_directory_reads_no_directory(self):
        for number in range(3000):
            self.put(f"f{number:05d}.dat", b"")
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        with open(self.path("f00000.dat"), "wb") as f:
            f.write(e2e.sample())
        with open(self.path("f00000.dat"), "rb") as source:
            run = self.run_program("con", "scrn:", stdin=source,
                                   prefix=["strace", "-qq", "-o", log, "-e",
                                           "trace=getdents64,getdents"])
        self.assertEqual((run.status, run.output), (0, e2e.sample_expected()))
        with open(log) as f:
            self.assertEqual(f.read(), "", "directory reads")


    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "LeakSanitizer cannot check a program that strace traces")
    def test_names_in_lower_case_and_a_new_output_read_no_directory(self):
        # A folder of 100 entries; the names typed are found, or known to be absent, by asking
        # for their case forms. Another spelling of the output's name that sorts first would
        # be taken instead: none is there, so the output is new.
        self.put("in.txt", e2e.sample())
        for number in range(98):
            self.put(f"f{number:05d}.dat", b"")
        # The folder's size tells the program what reading it would cost: ext4 and xfs give
        # one block of 4 KiB here; where a file system counts less (tmpfs, btrfs), reading so
        # small a folder is the cheaper way, and the program takes it.
        if os.stat(self.dir).st_size < 4096:
            self.skipTest("this file system gives a folder of 100 entries less than 4 KiB")
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        run = self.run_program("in.txt", "new.txt", creates=["NEW.TXT"],
                               prefix=["strace", "-qq", "-o", log, "-e",
                                       "trace=getdents64,getdents"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("NEW.TXT"), e2e.sample_expected())
        with open(log) as f:
            self.assertEqual(f.read(), "", "directory reads")


class CurrentDirectory(e2e.ScratchTest):
    """The current directory and the way above it are the host's own directories."""

    def run_in(self, folder, *args, **options):
        shutil.copyfile(e2e.ALLCHAR, self.path(folder, "AllChar.txt"))
        try:
            return self.run_program(*args, prefix=["env", "-C", self.path(folder)], **options)
        finally:
            os.remove(self.path(folder, "AllChar.txt"))

    def test_the_parent_is_the_real_parent(self):
        # Docs and DOCS differ only in case; a backslash in a host directory's name is no
        # separator. "A" would catch a split "a\b".
        for folder, sibling in (("Docs", "DOCS"), ("a\\b", "A")):
            with self.subTest(folder=folder):
                os.makedirs(self.path(folder, "sub"))
                os.makedirs(self.path(sibling, "b", "sub"))
                self.put(os.path.join(folder, "sub", "IN.TXT"), e2e.sample())
                created = os.path.join(folder, "NOTES.TXT")
                run = self.run_in(os.path.join(folder, "sub"), "in.txt", "..\\notes.txt",
                                  creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
                # the same file as input, from below
                run = self.run_in(os.path.join(folder, "sub"), "..\\notes.txt", "out.txt",
                                  creates=[os.path.join(folder, "sub", "OUT.TXT")])
                self.assertEqual((run.status, run.output), (0, b""))
                shutil.rmtree(self.path(folder))
                shutil.rmtree(self.path(sibling))

    def test_each_parent_is_one_host_directory_whatever_its_name_holds(self):
        # From inside x/a\b and from below it, each ".." climbs one host directory: "a\b" is
        # one of them, not two. A and X/A are the directories a split name would reach.
        os.makedirs(self.path("x", "a\\b", "sub"))
        os.makedirs(self.path("x", "A"))
        os.makedirs(self.path("A"))
        for place in ("", "x", "x/a\\b", "x/A", "A"):
            self.put(os.path.join(place, "L.TXT"), place.encode() + b"\r\n")
        cases = (
            ("x/a\\b/sub", "..\\..\\..\\l.txt", b""),
            ("x/a\\b/sub", "..\\..\\l.txt", b"x"),
            ("x/a\\b/sub", "..\\l.txt", b"x/a\\b"),
            ("x/a\\b", "..\\l.txt", b"x"),
            ("x/a\\b", "..\\..\\l.txt", b""),
        )
        for folder, name, expected in cases:
            with self.subTest(folder=folder, name=name):
                run = self.run_in(folder, name, "scrn:")
                self.assertEqual((run.status, run.output), (0, expected + b"\r\n"))

    def test_a_sibling_whose_name_begins_with_the_current_directorys_is_another(self):
        # Docs/sub beside Docs/subway, and the other way round: the current directory is a
        # whole component of a name, never the beginning of one.
        for here, sibling in (("sub", "subway"), ("subway", "sub")):
            with self.subTest(here=here, sibling=sibling):
                shutil.rmtree(self.path("Docs"), ignore_errors=True)
                os.makedirs(self.path("Docs", here))
                os.makedirs(self.path("Docs", sibling))
                for folder in (here, sibling):
                    self.put(os.path.join("Docs", folder, "IN.TXT"), folder.encode() + b"\r\n")
                full = os.path.realpath(self.path("Docs", sibling)).replace("/", "\\")
                for name in (f"..\\{sibling}\\in.txt", f"c:{full}\\in.txt"):
                    run = self.run_in(os.path.join("Docs", here), name, "scrn:")
                    self.assertEqual((run.status, run.output), (0, sibling.encode() + b"\r\n"),
                                     name)
                created = os.path.join("Docs", sibling, "OUT.TXT")
                run = self.run_in(os.path.join("Docs", here), "in.txt",
                                  f"..\\{sibling}\\out.txt", creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), here.encode() + b"\r\n")

    def test_the_current_directory_under_its_full_name(self):
        os.makedirs(self.path("Docs", "sub"))
        os.makedirs(self.path("DOCS", "SUB"))
        self.put(os.path.join("Docs", "sub", "IN.TXT"), e2e.sample())
        here = os.path.realpath(self.path("Docs", "sub"))
        created = os.path.join("Docs", "sub", "OUT.TXT")
        run = self.run_in(os.path.join("Docs", "sub"), "in.txt",
                          "c:" + here.replace("/", "\\") + "\\out.txt", creates=[created])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get(created), e2e.sample_expected())


if __name__ == "__main__":
    e2e.main()
