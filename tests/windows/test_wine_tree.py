#!/usr/bin/env python3
"""gb2utf8-tree.exe under wine, side by side with the Linux gb2utf8-tree: the same names, bytes,
dates, classes and summary on the same trees.

    test_wine_tree.py --windows <gb2utf8-tree.exe> --linux <gb2utf8-tree> --table <AllChar.txt>
                      [unittest options]

Both programs run on copies of one tree in a scratch folder (which wine shows under drive Z:).
Wine hands a SIGINT to the program as Ctrl-C. What wine cannot show: a junction or symbolic
link in DEST. Wine 8 makes no junctions (its
mklink /J fails) and shows a Unix symbolic link as the folder it leads to, so the refusal of
reparse points is not tested here.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tree"))

import corpora  # noqa: E402

WINE_RUN = os.path.join(HERE, "..", "..", "tools", "wine-run")
WINDOWS = LINUX = TABLE = None
SAMPLE = os.path.join(HERE, "..", "..", "examples", "sample.txt")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree_of(top):
    """Every file and folder under `top`: relative path -> bytes (None for a folder) and the
    modification time in units of 100 ns (what NTFS and wine keep)."""
    found = {}
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, top)
            data = None if os.path.isdir(path) else read(path)
            found[relative] = (data, None if data is None else os.stat(path).st_mtime_ns // 100)
    return found


def long_spaced_and_chinese_tree(top):
    """GB2312 text, UTF-8, Big5 and binary under long names (the deepest path past MAX_PATH),
    names with blanks, and Chinese names."""
    long_name = "a folder with a long name, " + "x" * 90
    deep = os.path.join(top, long_name, long_name.replace("a ", "another ", 1), "中文 目录")
    os.makedirs(deep)
    assert len(os.path.abspath(deep)) > 260
    files = {
        "sample.txt": read(SAMPLE),
        "说明 文件.txt": "简体中文的说明，第二行\r\n".encode("gb2312") * 40,
        "utf-8 text.txt": "UTF-8 文字 ü\n".encode("utf-8") * 20,
        "big5 文字.txt": "繁體中文的說明，測試文字。\r\n".encode("big5") * 20,
        "binary.dat": bytes(range(256)) * 8,
        "end mark.txt": b"ab\xb0\xa1\x1acd\xb0\xa1\r\n",
        "bad pairs.txt": "中文".encode("gb2312") + b"\x80\xff\xa1\xa0\xb0A\xfe\xfe\xb0",
    }
    for folder in (top, deep, os.path.join(top, long_name)):
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    os.utime(os.path.join(deep, "sample.txt"), ns=(1_500_000_000_123_456_700,) * 2)


class Tree(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gb2utf8-wine-tree-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_both(self, *args, cwd=None):
        """`args` for each program, with every path argument given as path/<side>; the two runs
        (status, stdout, stderr)."""
        runs = {}
        for side, command in (("linux", [LINUX]), ("windows", [WINE_RUN, WINDOWS])):
            arguments = [a.replace("<side>", side) for a in args]
            done = subprocess.run(command + ["--table", TABLE] + arguments, cwd=cwd or self.dir,
                                  capture_output=True, timeout=600)
            runs[side] = (done.returncode, done.stdout.replace(b"\r\n", b"\n"),
                          done.stderr.replace(b"\r\n", b"\n"))
        return runs

    def copy_for_both(self, source):
        for side in ("linux", "windows"):
            shutil.copytree(source, self.path(f"src-{side}"), symlinks=True)

    def test_long_spaced_and_chinese_names_get_the_linux_programs_names_bytes_and_dates(self):
        long_spaced_and_chinese_tree(self.path("src"))
        runs = self.run_both("src", "dest <side>")
        self.assertEqual(runs["windows"][0], 0, runs["windows"][2].decode(errors="replace"))
        self.assertEqual(runs["windows"], runs["linux"])
        linux, windows = tree_of(self.path("dest linux")), tree_of(self.path("dest windows"))
        self.assertGreater(len(linux), 20)
        self.assertEqual(sorted(windows), sorted(linux))
        for name in linux:
            self.assertEqual(windows[name], linux[name], name)
        self.assertIn(b"converted", runs["linux"][2])

    def test_a_folder_of_real_files_gets_the_classes_it_gets_on_linux(self):
        files = corpora.build(self.path("src"))
        truths = {truth for _, truth, _ in files}
        self.assertTrue({"gb2312", "utf8", "big5", "binary"} <= truths, truths)
        runs = self.run_both("--dry-run", "src", "dest")
        self.assertEqual(runs["windows"][0], runs["linux"][0], runs["windows"][2])
        listing = {side: sorted(runs[side][1].replace(b"\\", b"/").splitlines())
                   for side in runs}
        self.assertEqual(len(listing["linux"]), len(files))
        self.assertEqual(listing["windows"], listing["linux"])
        self.assertEqual(runs["windows"][2], runs["linux"][2])  # the summary line
        self.assertFalse(os.path.exists(self.path("dest")))
        # and written: the same trees
        runs = self.run_both("src", "dest <side>")
        self.assertEqual(runs["windows"], runs["linux"])
        self.assertEqual(tree_of(self.path("dest windows")), tree_of(self.path("dest linux")))

    def test_in_place_replaces_the_files_as_on_linux_and_leaves_the_rest_alone(self):
        long_spaced_and_chinese_tree(self.path("src"))
        self.copy_for_both(self.path("src"))
        before = tree_of(self.path("src"))
        runs = self.run_both("--in-place", "src-<side>")
        self.assertEqual(runs["windows"][0], 0, runs["windows"][2].decode(errors="replace"))
        self.assertEqual(runs["windows"], runs["linux"])
        linux, windows = tree_of(self.path("src-linux")), tree_of(self.path("src-windows"))
        self.assertEqual(windows, linux)
        self.assertNotEqual(windows["sample.txt"], before["sample.txt"])
        self.assertEqual(windows["utf-8 text.txt"], before["utf-8 text.txt"])
        self.assertEqual(windows["binary.dat"], before["binary.dat"])
        self.assertFalse([name for name in windows if ".gb2utf8-tree-" in name])

    def test_gbk_and_gb18030_read_as_on_linux(self):
        """Through the code pages 936 and 54936. Wine 8 has no 54936: there the run must be
        refused before anything is written."""
        os.mkdir(self.path("src"))
        texts = {"gbk": "丂乗 中文 簡體 ".encode("gbk") * 20 + "简体".encode("gb2312"),
                 "gb18030": "丂乗 中文 𠀀 ".encode("gb18030") * 20 + "简体".encode("gb2312")}
        for encoding, text in texts.items():
            with open(self.path("src", f"{encoding}.txt"), "wb") as f:
                f.write(text)
        for encoding in texts:
            runs = self.run_both("--from", encoding, "src", f"dest-{encoding}-<side>")
            self.assertEqual(runs["linux"][0], 0)
            if encoding == "gb18030" and runs["windows"][0] != 0:
                self.assertEqual(runs["windows"][2],
                                 b"gb2utf8-tree: the system's converter has no GB18030\n")
                self.assertFalse(os.path.exists(self.path("dest-gb18030-windows")))
                continue
            self.assertEqual(runs["windows"], runs["linux"], encoding)
            self.assertIn("丂乗".encode(), read(self.path(f"dest-{encoding}-windows", "gbk.txt")))
            self.assertEqual(tree_of(self.path(f"dest-{encoding}-windows")),
                             tree_of(self.path(f"dest-{encoding}-linux")), encoding)

    def test_ctrl_c_leaves_whole_outputs_and_nothing_else(self):
        """Wine hands a SIGINT to the program as Ctrl-C: the run stops, the outputs not put in
        place are removed, and it ends as Windows ends a program on Ctrl-C (STATUS_CONTROL_C_EXIT,
        0xC000013A, of which Linux sees the low byte)."""
        os.mkdir(self.path("src"))
        data = read(SAMPLE) * 40000
        for n in range(16):
            with open(self.path("src", f"file {n:02d}.txt"), "wb") as f:
                f.write(data)
        run = subprocess.Popen([WINE_RUN, WINDOWS, "--table", TABLE, "-j", "2", "src", "dest"],
                               cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 120
        while not (os.path.isdir(self.path("dest")) and
                   any(not name.startswith(".") for name in os.listdir(self.path("dest")))):
            self.assertIsNone(run.poll(), "the run ended before it was interrupted")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        run.send_signal(signal.SIGINT)
        _, error = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 0xC000013A & 0xFF, error)
        left = os.listdir(self.path("dest"))
        self.assertFalse([name for name in left if name.startswith(".")], left)
        self.assertLess(len(left), 16)
        expected = self.path("expected")
        subprocess.run([LINUX, "--table", TABLE, self.path("src", "file 00.txt"), expected],
                       check=True)
        for name in left:
            self.assertEqual(read(self.path("dest", name)), read(expected), name)

    def test_a_killed_runs_temporaries_in_dest_are_removed_as_on_linux(self):
        os.mkdir(self.path("src"))
        with open(self.path("src", "sample.txt"), "wb") as f:
            f.write(read(SAMPLE))
        for side in ("linux", "windows"):
            os.mkdir(self.path(f"dest-{side}"))
            for name in (".gb2utf8-tree-Ab3xYz.tmp", ".gb2utf8-tree-Ab3xY.tmp", "kept.tmp"):
                with open(self.path(f"dest-{side}", name), "wb") as f:
                    f.write(b"left behind")
        runs = self.run_both("src", "dest-<side>")
        self.assertEqual(runs["windows"], runs["linux"])
        self.assertEqual(sorted(os.listdir(self.path("dest-windows"))),
                         [".gb2utf8-tree-Ab3xY.tmp", "kept.tmp", "sample.txt"])
        self.assertEqual(read(self.path("dest-windows", "sample.txt")),
                         read(self.path("dest-linux", "sample.txt")))

    def test_a_report_under_a_chinese_name_holds_the_linux_programs_lines(self):
        long_spaced_and_chinese_tree(self.path("src"))
        runs = self.run_both("--report", "报告 <side>.json", "src", "dest <side>")
        self.assertEqual(runs["windows"][0], 0, runs["windows"][2].decode(errors="replace"))
        self.assertEqual(runs["windows"], runs["linux"])

        def lines(side):
            text = read(self.path(f"报告 {side}.json")).replace(b"\r\n", b"\n")
            text = text.replace(b"\\\\", b"/").replace(f"dest {side}".encode(), b"dest")
            return sorted(text.splitlines())

        self.assertGreater(len(lines("linux")), 20)
        self.assertEqual(lines("windows"), lines("linux"))

    def test_refusals_are_the_linux_programs(self):
        long_spaced_and_chinese_tree(self.path("src"))
        for args in (["src", "src/inner"], ["src"], ["missing", "dest"]):
            runs = self.run_both(*args)
            self.assertEqual(runs["windows"][0], runs["linux"][0], args)
            self.assertNotEqual(runs["windows"][0], 0, args)
        self.assertFalse(os.path.exists(self.path("src", "inner")))


def take_option(name):
    at = sys.argv.index(name)
    value = os.path.abspath(sys.argv[at + 1])
    del sys.argv[at:at + 2]
    return value


if __name__ == "__main__":
    WINDOWS = take_option("--windows")
    LINUX = take_option("--linux")
    TABLE = take_option("--table")
    os.environ.setdefault("WINEPREFIX", os.path.abspath(
        os.path.join(os.path.dirname(WINDOWS), "..", "wine")))
    unittest.main()
