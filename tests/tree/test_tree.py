"""End-to-end tests of gb2utf8-tree on real trees of files.

    test_tree.py <gb2utf8-tree> <gb2utf8> <AllChar.txt> <examples folder> [unittest options]

Every output is compared with what gb2utf8 itself writes for the same input, run in a scratch
folder of its own. Faults are real: a file another user cannot read (setpriv), a tmpfs that
fills in a private mount namespace (unshare), SIGINT and SIGKILL sent to the running program, a
symbolic link loop, a pseudo-terminal for the progress line.
"""

import json
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import tempfile
import time
import unittest

TREE = ""
GB2UTF8 = ""
ALLCHAR = ""
EXAMPLES = ""

TEMPORARY = re.compile(r"^\.gb2utf8-tree-[A-Za-z0-9]{6}\.tmp$")
BLOCK = 1 << 20  # the program's read and write block
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
NAMESPACE = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]

# Chinese prose, and the GB2312 code square's characters in code order, as real GB2312 text.
PROSE = ("人们手中的旧中文文本很少只有一个文件：他们有成千上万个文件的文件夹，"
         "名字像我的文档、项目报告和第十二章。这些文件是用国标二三一二编码写成的，"
         "今天大多数程序只认得统一码。我们把每个文件转换成八位统一码转换格式，"
         "逐字节地与原来的转换程序相同，并且保留文件的名字、权限和目录结构。")


def square_text():
    chars = []
    for lead in range(0xA1, 0xFF):
        for trail in range(0xA1, 0xFF):
            try:
                chars.append(bytes([lead, trail]).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    return "".join(chars)


def gb(text):
    return text.encode("gb2312")


SQUARE = square_text()


def mixed_gb(seed, size, bad=True):
    """GB2312 text with ASCII, line ends and, when `bad`, bad pairs and lone lead bytes."""
    rng = random.Random(seed)
    square = SQUARE
    out = bytearray()
    while len(out) < size:
        r = rng.random()
        if r < 0.25:
            out += b"Chapter %d, line %d.\r\n" % (rng.randrange(100), rng.randrange(1000))
        elif r < 0.9 or not bad:
            out += gb(square[rng.randrange(len(square))])
        elif r < 0.95:
            out += bytes([rng.randrange(0x80, 0x100), rng.randrange(0x80, 0xA1)])  # a marker
        else:
            out += bytes([rng.randrange(0xA1, 0xFF)]) + b"x"  # a lead byte dropped
    return bytes(out[:size])


SUMMARY = re.compile(rb"^gb2utf8-tree: [0-9,]+ (converted|to convert)( \([0-9,]+ with errors\))?, "
                     rb"[0-9,]+ UTF-8, [0-9,]+ binary, [0-9,]+ other encoding, ([0-9,]+ linked, )?"
                     rb"[0-9,]+ failed; "
                     rb"[0-9.]+ MB read, [0-9.]+ MB (written|to write)\n", re.M)


def without_summary(stderr):
    """stderr without the summary line at its end."""
    found = list(SUMMARY.finditer(stderr))
    if found and found[-1].end() == len(stderr):
        return stderr[:found[-1].start()]
    return stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def files_under(root):
    """Every file and link under `root` by relative path (links not followed), with its bytes
    (None for a link)."""
    found = {}
    for folder, folders, names in os.walk(root):
        for name in folders + names:
            if name in folders and not os.path.islink(os.path.join(folder, name)):
                continue
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = None if os.path.islink(path) else read(path)
    return found


def snapshot(root):
    """Bytes, mode and modification time of everything under `root`."""
    state = {}
    for folder, folders, names in os.walk(root):
        for name in folders + names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            data = read(path) if stat.S_ISREG(info.st_mode) else os.readlink(path) if stat.S_ISLNK(info.st_mode) else None
            state[os.path.relpath(path, root)] = (data, info.st_mode, info.st_mtime_ns)
    return state


class Reference:
    """What gb2utf8 writes for an input, run in a scratch folder holding the table."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(ALLCHAR, os.path.join(folder, "AllChar.txt"))
        self.cache = {}

    def of(self, data):
        if data in self.cache:
            return self.cache[data]
        write(os.path.join(self.folder, "IN.TXT"), data)
        out = os.path.join(self.folder, "OUT.TXT")
        if os.path.exists(out):
            os.unlink(out)
        run = subprocess.run([GB2UTF8, "in.txt", "out.txt"], cwd=self.folder,
                             stdin=subprocess.DEVNULL, capture_output=True)
        assert run.returncode == 0 and run.stdout == b"", run
        self.cache[data] = read(out)
        return self.cache[data]


class TreeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gb2utf8-tree-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)
        self.reference = Reference(os.path.join(self.dir, "reference"))

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_tree(self, *args, table=True, prefix=(), program=None, **options):
        command = [*prefix, program or TREE]
        if table:
            command += ["--table", ALLCHAR]
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("capture_output", True)
        options.setdefault("timeout", 120)
        options.setdefault("cwd", self.dir)
        return subprocess.run([*command, *args], **options)

    def assert_converted(self, source, dest, expected_names=None):
        """Every file of `source` is in `dest`, as gb2utf8 converts it, with the source's mode."""
        sources = files_under(source)
        outputs = files_under(dest)
        if expected_names is not None:
            self.assertEqual(sorted(outputs), sorted(expected_names))
        for name, data in outputs.items():
            self.assertIsNotNone(data, name)
            self.assertEqual(data, self.reference.of(read(os.path.join(source, name))), name)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(dest, name)).st_mode),
                             stat.S_IMODE(os.stat(os.path.join(source, name)).st_mode), name)

    def assert_no_temporaries(self, root):
        for folder, folders, names in os.walk(root):
            for name in names:
                self.assertIsNone(TEMPORARY.match(name), os.path.join(folder, name))


class Trees(TreeTest):
    def make_archive(self, root):
        """Names as people have them; the contents that test every rule of the conversion."""
        long_name = "很长的名字" * 16 + ".txt"  # 244 bytes
        files = {
            "My Documents/letter 12.txt": (mixed_gb(1, 5000), 0o644),
            "项目/报告/第12章.txt": (gb(PROSE) * 20, 0o600),
            "chapter_0042.txt": (examples_sample(), 0o640),
            "two.dots.in.name.txt": (b"A\xb0\xa1\r\nB", 0o644),
            long_name: (gb(PROSE), 0o644),
            "/".join(f"level {n}" for n in range(12)) + "/deep.txt": (gb("深处"), 0o644),
            "ctrl-z.txt": (gb(PROSE) + b"\x1a" + gb(PROSE), 0o644),
            "bad pairs.txt": (b"\xa1\xa0\x80\x80\xff\xa1\xa1\xa1\xfe\xff\xb0A\xb0", 0o644),
            "empty.txt": (b"", 0o644),
            "script.sh": (b"#!/bin/sh\necho \xc4\xe3\xba\xc3\n", 0o755),
            # Blocks of 1 MiB: a pair cut by the end of the first block, and a 0x1A just past it.
            "pair across blocks.txt": (mixed_gb(2, BLOCK - 1) + b"\xb0\xa1" + mixed_gb(3, 5000), 0o644),
            "lead at block end.txt": (b"a" * (BLOCK - 1) + b"\xb0" + b"\xa1" + b"z", 0o644),
            "end mark after a block.txt": (mixed_gb(4, BLOCK, bad=False) + b"\x1a" + b"rest", 0o644),
            "three blocks.txt": (mixed_gb(5, 3 * BLOCK + 12345), 0o644),
        }
        for name, (data, mode) in files.items():
            write(os.path.join(root, name), data, mode)
        return files

    def test_a_tree_converts_file_by_file_as_gb2utf8_does(self):
        source, dest = self.path("archive"), self.path("converted")
        files = self.make_archive(source)
        before = snapshot(source)
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                shutil.rmtree(dest, ignore_errors=True)
                run = self.run_tree("-j", jobs, "archive", "converted")
                self.assertEqual((run.returncode, run.stdout, without_summary(run.stderr)), (0, b"", b""))
                self.assert_converted(source, dest, files.keys())
                self.assert_no_temporaries(dest)
                self.assertEqual(snapshot(source), before, "the input was written")

    def test_an_existing_output_is_replaced_and_a_file_goes_to_a_file_or_a_folder(self):
        write(self.path("in", "a.txt"), gb(PROSE))
        write(self.path("out", "a.txt"), b"old" * 100000)
        run = self.run_tree("in", "out")
        self.assertEqual(run.returncode, 0, without_summary(run.stderr))
        self.assertEqual(read(self.path("out", "a.txt")), self.reference.of(gb(PROSE)))
        run = self.run_tree("in/a.txt", "single.txt")
        self.assertEqual(run.returncode, 0, without_summary(run.stderr))
        self.assertEqual(read(self.path("single.txt")), self.reference.of(gb(PROSE)))
        os.mkdir(self.path("folder"))
        run = self.run_tree("in/a.txt", "folder")
        self.assertEqual(run.returncode, 0, without_summary(run.stderr))
        self.assertEqual(read(self.path("folder", "a.txt")), self.reference.of(gb(PROSE)))

    def test_in_place_replaces_each_file_and_keeps_its_mode(self):
        files = self.make_archive(self.path("texts"))
        write(self.path("texts", "utf8 already.txt"), PROSE.encode())
        utf8_inode = os.stat(self.path("texts", "utf8 already.txt")).st_ino
        run = self.run_tree("--in-place", "texts")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        for name, (data, mode) in files.items():
            path = self.path("texts", name)
            self.assertEqual(read(path), self.reference.of(data), name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, name)
        self.assertEqual(os.stat(self.path("texts", "utf8 already.txt")).st_ino, utf8_inode)
        # A file named twice is converted once.
        write(self.path("twice.txt"), gb(PROSE))
        run = self.run_tree("--in-place", "twice.txt", "./twice.txt", self.path("twice.txt"))
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(read(self.path("twice.txt")), self.reference.of(gb(PROSE)))
        self.assertEqual(read(self.path("texts", "utf8 already.txt")), PROSE.encode())
        self.assert_no_temporaries(self.path("texts"))
        # Never twice: a second run finds everything UTF-8 already and changes nothing.
        before = snapshot(self.path("texts"))
        run = self.run_tree("--in-place", "--report", "report.json", "texts")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(snapshot(self.path("texts")), before)
        statuses = {json.loads(line)["path"]: json.loads(line)["status"]
                    for line in read(self.path("report.json")).decode().splitlines()}
        # Files of ASCII alone (markers' text, or empty) are their own conversion.
        self.assertEqual(len(statuses), len(files) + 1)
        for name, status in statuses.items():
            expected = "converted" if max(read(self.path(name)), default=0) < 0x80 else "utf-8"
            self.assertEqual(status, expected, name)

    def test_filters_on_base_names(self):
        for name in ("a.txt", "b.TXT", "skip-me.txt", "notes.md", "old/c.txt", "sub/d.txt"):
            write(self.path("src", name), gb(PROSE))
        run = self.run_tree("--include", "*.txt", "--include", "*.TXT", "--exclude", "skip*",
                            "--exclude", "old", "src", "dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(sorted(files_under(self.path("dst"))), ["a.txt", "b.TXT", "sub/d.txt"])

    def test_symbolic_links_are_made_again_not_followed(self):
        write(self.path("src", "a", "real.txt"), gb(PROSE))
        links = {"a/loop": "..", "link to folder": "a", "link to file.txt": "a/real.txt",
                 "dangling.txt": "nowhere"}
        for name, text in links.items():
            os.symlink(text, self.path("src", name))
        run = self.run_tree("--report", "report.json", "src", "dst", timeout=30)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        outputs = files_under(self.path("dst"))
        self.assertEqual(sorted(outputs), sorted(["a/real.txt", *links]))
        self.assertEqual(outputs["a/real.txt"], self.reference.of(gb(PROSE)))
        for name, text in links.items():
            self.assertEqual(os.readlink(self.path("dst", name)), text, name)
            self.assertEqual(os.lstat(self.path("dst", name)).st_mtime_ns,
                             os.lstat(self.path("src", name)).st_mtime_ns, name)
        statuses = {json.loads(line)["path"]: json.loads(line)["status"]
                    for line in read(self.path("report.json")).decode().splitlines()}
        self.assertEqual(statuses["src/link to file.txt"], "linked")
        # A second run replaces the links by the same links.
        run = self.run_tree("src", "dst", timeout=30)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(os.readlink(self.path("dst", "link to folder")), "a")
        self.assert_no_temporaries(self.path("dst"))
        # With --in-place links are left alone, the file converted where it lies.
        run = self.run_tree("--in-place", "src", timeout=30)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertTrue(os.path.islink(self.path("src", "link to file.txt")))
        self.assertEqual(read(self.path("src", "a", "real.txt")), self.reference.of(gb(PROSE)))

    def test_the_report_says_what_each_file_held(self):
        data = b"A\xb0\xa1\xa1\xa0B\xb0C\xff\x80\x1aZ\x80\x80"
        write(self.path("src", "one.txt"), data)
        write(self.path("src", "utf8.txt"), PROSE.encode())
        run = self.run_tree("--report", "report.json", "src", "dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        lines = [json.loads(line) for line in read(self.path("report.json")).decode().splitlines()]
        by_path = {line["path"]: line for line in lines}
        self.assertEqual(by_path["src/one.txt"], {
            "path": "src/one.txt", "target": "dst/one.txt", "status": "converted-with-errors",
            "bytes_in": len(data), "bytes_out": len(self.reference.of(data)), "markers": 2,
            "dropped_leads": 1, "ctrl_z_at": 10, "first_markers": [3, 6, 8]})
        self.assertEqual(by_path["src/utf8.txt"]["status"], "utf-8")
        self.assertEqual(by_path["src/utf8.txt"]["ctrl_z_at"], None)
        self.assertEqual(read(self.path("dst", "utf8.txt")), PROSE.encode())


class AlreadyUtf8(TreeTest):
    """The rule, measured on real GB2312 text: none of it is taken for UTF-8."""

    def real_gb2312_texts(self):
        texts = [gb(PROSE), examples_sample(), gb(SQUARE)]
        # Mostly English with a few characters whose bytes happen to be valid UTF-8 too.
        texts.append(b"This manual explains the options. " * 3 + gb("说") + b" See the index.\n")
        samples = os.path.join(sysconfig.get_paths()["stdlib"], "test", "cjkencodings")
        for name in ("gb2312.txt", "gbk.txt"):
            if os.path.exists(os.path.join(samples, name)):
                texts.append(read(os.path.join(samples, name)))
        return texts

    def test_no_real_gb2312_file_of_100_bytes_or_more_is_taken_for_utf8(self):
        count = 0
        for n, text in enumerate(self.real_gb2312_texts()):
            # Pieces of 100 to 400 bytes that start and end on a character's boundary.
            starts = [0] + [i for i in range(1, len(text)) if text[i - 1] < 0x80 or
                            (i >= 2 and text[i - 2] >= 0x80 and text[i - 1] >= 0x80 and
                             text[i] < 0x80)]
            rng = random.Random(n)
            for k in range(120):
                start = rng.choice(starts[: max(1, len(starts) - 1)]) if k else 0
                piece = text[start:start + rng.randrange(100, 401)]
                try:
                    piece.decode("gb18030")
                except UnicodeDecodeError:
                    piece = piece[:-1]
                if len(piece) >= 100:
                    write(self.path("src", f"{n}-{k}.txt"), piece)
                    count += 1
        run = self.run_tree("--report", "report.json", "src", "dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        lines = [json.loads(line) for line in read(self.path("report.json")).decode().splitlines()]
        self.assertEqual(len(lines), count)
        self.assertEqual([line["path"] for line in lines if line["status"] == "utf-8"], [])
        # The code square in code order is no natural text: its rows of kana read as EUC-JP
        # as well. Every real text converts.
        self.assertEqual([line["path"] for line in lines if not line["path"].startswith("src/2-")
                          and line["status"] not in ("converted", "converted-with-errors")], [])

    def test_only_strict_utf8_counts(self):
        cases = [
            (b"\xe4\xb8\xad", "utf-8"),               # U+4E2D
            (b"\xf0\x9f\x98\x80", "utf-8"),           # U+1F600
            (b"\xc3\xa0", "utf-8"),                   # U+00E0: A0 makes a marker
            # Not UTF-8, though a lax reading would take them (nor clean GB2312 either: what the
            # other readings make of a few stray bytes may vary).
            (b"\xc0\x80", None),             # an overlong form
            (b"\xe0\x80\xaf", None),         # an overlong form
            (b"\xed\xa0\x80", None),         # a surrogate
            (b"\xf4\x90\x80\x80", None),     # past U+10FFFF
            (b"\xe4\x80", None),             # cut by the end of the file
            (b"\x80", None),                 # a continuation byte alone
        ]
        for n, (sequence, _) in enumerate(cases):
            write(self.path("src", f"{n}.txt"), b"Some text, then " + sequence)
        run = self.run_tree("--report", "report.json", "src", "dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        statuses = {json.loads(line)["path"]: json.loads(line)["status"]
                    for line in read(self.path("report.json")).decode().splitlines()}
        for n, (sequence, status) in enumerate(cases):
            if status is None:
                self.assertNotEqual(statuses[f"src/{n}.txt"], "utf-8", sequence)
            else:
                self.assertEqual(statuses[f"src/{n}.txt"], status, sequence)

    def test_utf8_files_are_copied_unchanged_and_all_converts_them(self):
        utf8 = {
            "prose.txt": PROSE.encode(),
            "table.txt": read(ALLCHAR),
            "readme.md": b"# Notes\n\nThe word " + "中文".encode() + b" means Chinese.\n",
            "with end mark.txt": PROSE.encode() + b"\x1a",
        }
        for name, data in utf8.items():
            write(self.path("src", name), data, 0o640)
        run = self.run_tree("src", "dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        for name, data in utf8.items():
            self.assertEqual(read(self.path("dst", name)), data, name)
            self.assertEqual(stat.S_IMODE(os.stat(self.path("dst", name)).st_mode), 0o640)
        run = self.run_tree("--all", "src", "all")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assert_converted(self.path("src"), self.path("all"), utf8.keys())


class Classes(TreeTest):
    """Each file gets its class before anything is written; what each class becomes."""

    def report(self, name="report.json"):
        with open(self.path(name), encoding="utf-8") as lines:
            return {entry["path"]: entry for entry in map(json.loads, lines)}

    def mixed_tree(self, root):
        utf8_latin = "Kungliga Tekniska Högskolan, Copyright © 2005\n".encode() * 3
        files = {
            "gb.txt": gb(PROSE),
            "latin.txt": utf8_latin,
            "big5.txt": "繁體中文的文字很常見，這是一個測試。".encode("big5") * 3,
            "image.png": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)),
            "bad.txt": gb(PROSE) + b"\xa1\xa0" + gb(PROSE),
        }
        for name, data in files.items():
            write(os.path.join(root, name), data)
        return files

    def test_what_each_class_becomes_and_the_summary(self):
        files = self.mixed_tree(self.path("src"))
        run = self.run_tree("--report", "report.json", "src", "dst")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.decode(), "gb2utf8-tree: 2 converted (1 with errors), 1 UTF-8, "
                         "1 binary, 1 other encoding, 0 failed; 0.0 MB read, 0.0 MB written\n")
        report = self.report()
        self.assertEqual({os.path.basename(p): e["status"] for p, e in report.items()}, {
            "gb.txt": "converted", "bad.txt": "converted-with-errors", "latin.txt": "utf-8",
            "big5.txt": "other-encoding", "image.png": "binary"})
        self.assertEqual(report["src/big5.txt"]["guess"], "Big5")
        for name in ("latin.txt", "big5.txt", "image.png"):
            self.assertEqual(read(self.path("dst", name)), files[name], name)
            entry = report["src/" + name]
            self.assertEqual((entry["bytes_in"], entry["bytes_out"]), (len(files[name]),) * 2)
        self.assertEqual(read(self.path("dst", "gb.txt")), self.reference.of(files["gb.txt"]))
        # In place, only the GB2312 text is replaced; the others keep their inodes.
        inodes = {name: os.stat(self.path("src", name)).st_ino for name in files}
        run = self.run_tree("--in-place", "-q", "src")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        for name in ("latin.txt", "big5.txt", "image.png"):
            self.assertEqual(os.stat(self.path("src", name)).st_ino, inodes[name], name)
            self.assertEqual(read(self.path("src", name)), files[name], name)
        self.assertEqual(read(self.path("src", "gb.txt")), self.reference.of(files["gb.txt"]))
        # All clean GB2312: no summary off a terminal.
        write(self.path("clean", "a.txt"), gb(PROSE))
        run = self.run_tree("clean", "clean-out")
        self.assertEqual((run.returncode, run.stderr), (0, b""))

    def test_dry_run_writes_nothing_and_lists_every_file(self):
        self.mixed_tree(self.path("src"))
        before = snapshot(self.path("src"))
        for form in (["src", "dst"], ["--in-place", "src"]):
            with self.subTest(form=form):
                run = self.run_tree("-n", "--report", "report.json", *form)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertFalse(os.path.exists(self.path("dst")))
                self.assertEqual(snapshot(self.path("src")), before)
                self.assertEqual(sorted(run.stdout.decode().splitlines()), [
                    "binary\tsrc/image.png", "converted\tsrc/gb.txt",
                    "converted-with-errors\tsrc/bad.txt", "other-encoding\tsrc/big5.txt",
                    "utf-8\tsrc/latin.txt"])
                self.assertRegex(run.stderr, rb"^gb2utf8-tree: 2 to convert \(1 with errors\), 1 "
                                 rb"UTF-8, 1 binary, 1 other encoding, 0 failed; .* to write\n$")
                entry = self.report()["src/bad.txt"]
                self.assertEqual((entry["markers"], entry["first_markers"]), (1, [len(gb(PROSE))]))
                self.assertEqual(entry["bytes_out"], len(self.reference.of(read(self.path("src", "bad.txt")))))
        # A leftover temporary stays where a dry run looks.
        write(self.path("src", ".gb2utf8-tree-abcdef.tmp"), b"left")
        run = self.run_tree("-n", "--in-place", "src")
        self.assertTrue(os.path.exists(self.path("src", ".gb2utf8-tree-abcdef.tmp")))

    def test_strict_exits_3_when_a_file_had_errors(self):
        write(self.path("src", "bad.txt"), b"\xa1\xa0")
        write(self.path("src", "good.txt"), gb(PROSE))
        self.assertEqual(self.run_tree("-q", "src", "dst").returncode, 0)
        self.assertEqual(self.run_tree("-q", "--strict", "src", "dst2").returncode, 3)
        os.unlink(self.path("src", "bad.txt"))
        self.assertEqual(self.run_tree("-q", "--strict", "src", "dst3").returncode, 0)
        # A failure wins over errors.
        write(self.path("src", "bad.txt"), b"\xa1\xa0")
        os.makedirs(self.path("dst4", "good.txt", "in the way"))  # its output cannot be written
        self.assertEqual(self.run_tree("-q", "--strict", "src", "dst4").returncode, 1)

    def test_the_whole_file_decides(self):
        latin = "Grüße aus Köln, ça va très bien.\n".encode()
        files = {
            # 1 MiB of ASCII, or of UTF-8, and then GB2312: GB2312 text.
            "ascii then gb.txt": b"x" * BLOCK + gb(PROSE),
            "utf8 then gb.txt": (latin * (BLOCK // len(latin) + 1))[:BLOCK] + gb(PROSE),
            # UTF-8 over a block, and UTF-8 text whose first block is ASCII.
            "long utf8.txt": PROSE.encode() * (BLOCK // len(PROSE.encode()) + 10),
            "ascii then utf8.txt": b"y" * (BLOCK + 7) + latin,
            # Plain GB2312 for a block and more (converted as it is read): still the whole file
            # decides.
            "gb then nul.txt": gb(PROSE) * (BLOCK // len(gb(PROSE)) + 1) + b"\0",
            "gb then big5.txt": gb(PROSE) * (BLOCK // len(gb(PROSE)) + 1) +
                                "繁體中文的文字很常見，這是一個測試。".encode("big5") * 30000,
            "long gb.txt": gb(PROSE) * (3 * BLOCK // len(gb(PROSE))) + b"\x1a" + b"\xa1\xa0",
        }
        for name, data in files.items():
            write(self.path("src", name), data)
        run = self.run_tree("-q", "--report", "report.json", "src", "dst")
        self.assertEqual(run.returncode, 0, run.stderr)
        report = self.report()
        self.assertEqual({os.path.basename(p): e["status"] for p, e in report.items()}, {
            "ascii then gb.txt": "converted", "utf8 then gb.txt": "converted-with-errors",
            "long utf8.txt": "utf-8", "ascii then utf8.txt": "utf-8", "gb then nul.txt": "binary",
            "gb then big5.txt": "other-encoding", "long gb.txt": "converted"})
        for name in ("gb then nul.txt", "gb then big5.txt"):
            self.assertEqual(read(self.path("dst", name)), files[name], name)
        self.assertEqual(read(self.path("dst", "long gb.txt")),
                         self.reference.of(files["long gb.txt"]))
        self.assertEqual(report["src/long gb.txt"]["ctrl_z_at"], files["long gb.txt"].index(b"\x1a"))
        self.assert_no_temporaries(self.path("dst"))
        # In place, the same.
        for name in ("gb then nul.txt", "long gb.txt"):
            write(self.path("here", name), files[name])
        run = self.run_tree("-q", "--in-place", "here")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(read(self.path("here", "gb then nul.txt")), files["gb then nul.txt"])
        self.assertEqual(read(self.path("here", "long gb.txt")),
                         self.reference.of(files["long gb.txt"]))
        self.assert_no_temporaries(self.path("here"))
        for name in ("ascii then gb.txt", "utf8 then gb.txt"):
            self.assertEqual(read(self.path("dst", name)), self.reference.of(files[name]), name)
        for name in ("long utf8.txt", "ascii then utf8.txt"):
            self.assertEqual(read(self.path("dst", name)), files[name], name)
            self.assertEqual(report["src/" + name]["bytes_out"], len(files[name]))

    def test_report_offsets_past_the_first_block(self):
        twelve = b"ab\xa1\xa0" * 12
        files = {
            # A marker and a dropped lead in the second block, a pair split by the block's end,
            # then the end mark.
            "late.txt": b"a" * (BLOCK - 1) + b"\xb0\xa1" + b"c" * 10 + b"\xa1\xa0" + b"\xb0z" +
                        b"\x1a" + b"\xa1\xa0",
            "twelve.txt": twelve,
        }
        for name, data in files.items():
            write(self.path("src", name), data)
        run = self.run_tree("-q", "--report", "report.json", "src", "dst")
        self.assertEqual(run.returncode, 0, run.stderr)
        late = self.report()["src/late.txt"]
        self.assertEqual((late["markers"], late["dropped_leads"], late["ctrl_z_at"],
                          late["first_markers"]),
                         (1, 1, BLOCK + 15, [BLOCK + 11, BLOCK + 13]))
        self.assertEqual(read(self.path("dst", "late.txt")), self.reference.of(files["late.txt"]))
        entry = self.report()["src/twelve.txt"]
        self.assertEqual((entry["markers"], entry["first_markers"]),
                         (12, [2 + 4 * n for n in range(10)]))

    def test_the_report_has_a_line_for_a_dangling_link_made_again_and_the_bytes_of_odd_names(self):
        os.makedirs(self.path("src"))
        os.symlink("nowhere", self.path("src", "dangling.txt"))
        name = b"\xc4\xe3\\x.txt"  # GBK bytes, and a backslash
        with open(os.path.join(self.path("src").encode(), name), "wb") as f:
            f.write(gb(PROSE))
        run = self.run_tree("-q", "--report", "report.json", "src", "dst")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        report = self.report()
        self.assertEqual(report["src/dangling.txt"]["status"], "linked")
        self.assertEqual(os.readlink(self.path("dst", "dangling.txt")), "nowhere")
        odd = report["src/\ufffd\ufffd\\x.txt"]
        self.assertEqual((odd["path_bytes"], odd["target_bytes"], odd["status"]),
                         ("src/\\xC4\\xE3\\\\x.txt", "dst/\\xC4\\xE3\\\\x.txt", "converted"))
        self.assertNotIn("path_bytes", report["src/dangling.txt"])

    def test_from_gbk_and_gb18030_decode_what_gb2312_cannot(self):
        names = "镕堃喆"  # CP936 pairs outside GB2312, common in personal names
        rare = "\U00020000"  # a four-byte sequence of GB18030
        prose = gb(PROSE)
        cases = [
            # (--from, the file, what comes out after the GB2312 prose's conversion)
            ("gbk", names.encode("gbk"), names.encode()),
            ("gb18030", names.encode("gb18030") + rare.encode("gb18030"),
             names.encode() + rare.encode()),
            # Still as the conversion has it: a lead byte before 0x7F or a digit dropped (gbk),
            # a four-byte start that is no sequence dropped and the rest read again (gb18030).
            ("gbk", b"\x81\x7f\x810", b"\x7f0"),
            ("gb18030", b"\x810\x41\x30", b"0A0"),
            ("gbk", b"\xff\xa1", b"(FFA1)"),
        ]
        for n, (encoding, tail, expected) in enumerate(cases):
            with self.subTest(n=n, encoding=encoding):
                write(self.path(f"src{n}", "a.txt"), prose + tail)
                run = self.run_tree("-q", "--from", encoding, f"src{n}", f"dst{n}")
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                self.assertEqual(read(self.path(f"dst{n}", "a.txt")),
                                 self.reference.of(prose) + expected)
        # Past the first block, too.
        long = prose * (BLOCK // len(prose) + 1)
        write(self.path("long", "a.txt"), long + names.encode("gbk"))
        run = self.run_tree("-q", "--from", "gbk", "long", "long-out")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(read(self.path("long-out", "a.txt")), self.reference.of(long) + names.encode())
        # gb2312, the default: byte for byte what gb2utf8 writes, the pairs outside GB2312 too.
        write(self.path("gbk", "a.txt"), prose + names.encode("gbk"))
        for args in ([], ["--from", "gb2312"]):
            run = self.run_tree("-q", *args, "gbk", "out" + "".join(args))
            self.assertEqual(read(self.path("out" + "".join(args), "a.txt")),
                             self.reference.of(prose + names.encode("gbk")))

    def test_names_in_cp936_come_out_in_utf8_and_never_over_another(self):
        def make(root):
            root = root.encode()
            folder = os.path.join(root, "项目".encode("gbk"))
            os.makedirs(folder)
            with open(os.path.join(folder, "报告.txt".encode("gbk")), "wb") as f:
                f.write(gb(PROSE))
            with open(os.path.join(root, "中.txt".encode("gbk")), "wb") as f:
                f.write(b"GBK name")
            with open(os.path.join(root, "中.txt".encode()), "wb") as f:
                f.write(b"UTF-8 name")
            with open(os.path.join(root, "文.png".encode("gbk")), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n\0")
        make(self.path("src"))
        run = self.run_tree("-q", "--names", "--report", "report.json", "src", "dst")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(), "gb2utf8-tree: src/中.txt: its new name dst/中.txt "
                         "meets an existing one\n")
        self.assertEqual(sorted(files_under(self.path("dst"))),
                         ["中.txt", "文.png", "项目/报告.txt"])
        # The first name in order wins; the other is the failure the report shows with both names.
        self.assertEqual(read(self.path("dst", "中.txt")), b"GBK name")
        self.assertEqual(read(self.path("dst", "项目", "报告.txt")), self.reference.of(gb(PROSE)))
        with open(self.path("report.json"), encoding="utf-8") as lines:
            failed = [e for e in map(json.loads, lines) if e["status"] == "failed"]
        self.assertEqual([e["error"] for e in failed],
                         ["src/中.txt: its new name dst/中.txt meets an existing one"])
        # In place: files and folders renamed, the one that would meet another left as it was.
        make(self.path("here"))
        run = self.run_tree("-q", "--names", "--in-place", "here")
        self.assertEqual(run.returncode, 1)
        found = files_under(self.path("here").encode())
        self.assertEqual(sorted(found), sorted([
            "中.txt".encode(), "中.txt".encode("gbk"), "文.png".encode(),
            os.path.join("项目".encode(), "报告.txt".encode())]))
        self.assertEqual(found[os.path.join("项目".encode(), "报告.txt".encode())],
                         self.reference.of(gb(PROSE)))
        self.assertEqual(found["中.txt".encode()], b"UTF-8 name")
        # Without --names, names stay as they are.
        run = self.run_tree("-q", "src", "plain")
        self.assertIn(os.path.join("项目".encode("gbk"), "报告.txt".encode("gbk")),
                      files_under(self.path("plain").encode()))

    def test_ascii_with_an_end_mark_in_place_is_cut_as_gb2utf8_cuts_it(self):
        data = b"before the mark\r\n\x1aafter it"
        write(self.path("src", "a.txt"), data)
        write(self.path("src", "plain.txt"), b"no mark at all\r\n")
        inode = os.stat(self.path("src", "plain.txt")).st_ino
        run = self.run_tree("-q", "--in-place", "src")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(read(self.path("src", "a.txt")), self.reference.of(data))
        self.assertEqual(read(self.path("src", "a.txt")), b"before the mark\r\n")
        self.assertEqual(os.stat(self.path("src", "plain.txt")).st_ino, inode)

    def test_leftover_temporaries_in_place_go(self):
        write(self.path("src", "a.txt"), gb(PROSE))
        write(self.path("src", "sub", ".gb2utf8-tree-Ab12Cd.tmp"), b"a killed run's")
        run = self.run_tree("-q", "--in-place", "src")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assert_no_temporaries(self.path("src"))
        self.assertEqual(read(self.path("src", "a.txt")), self.reference.of(gb(PROSE)))

    def test_a_file_named_twice_has_one_report_line(self):
        write(self.path("a.txt"), gb(PROSE))
        run = self.run_tree("-q", "--in-place", "--report", "report.json", "a.txt", "./a.txt")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(len(read(self.path("report.json")).splitlines()), 1)
        self.assertEqual(read(self.path("a.txt")), self.reference.of(gb(PROSE)))

    def test_a_setuid_file_comes_out_without_its_setuid_bit(self):
        write(self.path("src", "tool.sh"), b"#!/bin/sh\necho \xc4\xe3\xba\xc3\n", 0o4755)
        run = self.run_tree("-q", "src", "dst")
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("dst", "tool.sh")).st_mode), 0o755)

    def test_two_jobs_run_two_workers(self):
        for n in range(2):
            write(self.path("src", f"{n}.txt"), gb(PROSE) * (40 * BLOCK // len(gb(PROSE))))
        for jobs, expected in (("1", 1), ("2", 2)):
            process = subprocess.Popen([TREE, "--table", ALLCHAR, "-q", "-j", jobs, "src",
                                        f"dst{jobs}"], cwd=self.dir, stdin=subprocess.DEVNULL)
            most = 0
            while process.poll() is None:
                try:
                    most = max(most, len(os.listdir(f"/proc/{process.pid}/task")))
                except FileNotFoundError:
                    break
                time.sleep(0.002)
            self.assertEqual(process.wait(), 0)
            self.assertEqual(most, expected, f"-j {jobs}")

    def test_a_report_that_cannot_be_written_exits_1(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        write(self.path("src", "a.txt"), gb(PROSE))
        run = self.run_tree("-q", "--report", "/dev/full", "src", "dst")
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"/dev/full: cannot write the report", run.stderr)


class CommandLine(TreeTest):
    def test_usage_errors_exit_with_2(self):
        os.makedirs(self.path("src", "inner"))
        write(self.path("src", "a.txt"), b"a")
        cases = [
            (["src", "src/inner"], b"gb2utf8-tree: DEST and SOURCE must lie apart"),
            (["src/inner", "src"], b"gb2utf8-tree: DEST and SOURCE must lie apart"),
            (["src", "src"], b"gb2utf8-tree: DEST and SOURCE must lie apart"),
            (["src/a.txt", "src"], b"gb2utf8-tree: the output src/a.txt is SOURCE itself"),
            (["src"], b"gb2utf8-tree: give one SOURCE and one DEST"),
            (["a", "b", "c"], b"gb2utf8-tree: give one SOURCE and one DEST"),
            ([], b"gb2utf8-tree: give one SOURCE and one DEST"),
            (["--in-place"], b"gb2utf8-tree: give at least one SOURCE"),
            (["--bogus", "src", "dst"], b"gb2utf8-tree: The following argument was not expected"),
            (["-j", "0", "src", "dst"], b"gb2utf8-tree: --jobs"),
            (["--from", "big5", "src", "dst"],
             b"gb2utf8-tree: --from: gb2312, gbk or gb18030, not big5\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.run_tree(*args)
                self.assertEqual(run.returncode, 2)
                self.assertTrue(run.stderr.startswith(message), run.stderr)
                self.assertEqual(run.stdout, b"")
        self.assertFalse(os.path.exists(self.path("dst")))
        self.assertEqual(read(self.path("src", "a.txt")), b"a")

    def test_help_and_version(self):
        run = self.run_tree("--help", table=False)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        # The usage lines first, as the paths' only mention; two examples before the statuses.
        self.assertTrue(run.stdout.startswith(
            b"Usage: gb2utf8-tree [OPTION]... SOURCE DEST\n"
            b"       gb2utf8-tree [OPTION]... --in-place SOURCE...\n\n"), run.stdout)
        self.assertNotIn(b"PATHS", run.stdout)
        self.assertNotIn(b"REQUIRED", run.stdout)
        examples = run.stdout.split(b"\nExamples:\n")[1].split(b"\n\n")[0]
        self.assertEqual(len(re.findall(rb"^  gb2utf8-tree ", examples, re.M)), 2, examples)
        for option in (b"-h,--help", b"--jobs", b"--include", b"--exclude", b"--report",
                       b"--quiet", b"--all"):
            self.assertIn(option, run.stdout)
        self.assertEqual(self.run_tree("-h", table=False).stdout, run.stdout)
        run = self.run_tree("--version", table=False)
        self.assertEqual(run.returncode, 0)
        self.assertRegex(run.stdout, rb"^gb2utf8-tree \d+\.\d+\.\d+\n$")

    def test_the_table_is_found_beside_the_installed_program_then_in_the_current_folder(self):
        write(self.path("src", "a.txt"), gb(PROSE))
        prefix = self.path("prefix")
        os.makedirs(os.path.join(prefix, "bin"))
        installed = os.path.join(prefix, "bin", "gb2utf8-tree")
        shutil.copy(TREE, installed)
        # Nowhere: a message naming both places, and nothing written.
        run = self.run_tree("src", "dst", table=False, program=installed)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"gb2utf8-tree: no character table: neither ", run.stderr)
        self.assertIn(b"prefix/share/gb2utf8/AllChar.txt nor ./AllChar.txt", run.stderr)
        self.assertFalse(os.path.exists(self.path("dst")))
        # In the current folder: a table of its own.
        cells = b"Q\r\n" * 1410 + b"X\r\n" + b"Q\r\n" * (94 * 94 - 1411)
        write(self.path("AllChar.txt"), cells)
        write(self.path("in", "b.txt"), b"\xb0\xa1\xb0\xa2")
        run = self.run_tree("in/b.txt", "current.txt", table=False, program=installed)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(read(self.path("current.txt")), b"XQ")
        # Installed: share/gb2utf8 beside bin wins over the current folder.
        os.makedirs(os.path.join(prefix, "share", "gb2utf8"))
        shutil.copy(ALLCHAR, os.path.join(prefix, "share", "gb2utf8", "AllChar.txt"))
        run = self.run_tree("in/b.txt", "installed.txt", table=False, program=installed)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(read(self.path("installed.txt")), self.reference.of(b"\xb0\xa1\xb0\xa2"))

    def test_a_wrong_table_is_named_in_its_message(self):
        write(self.path("src", "a.txt"), gb(PROSE))
        write(self.path("long.txt"), b"A\r\n" + b"x" * 32767 + b"\r\n")
        # A table that leaves cells of the square empty would write NULs for their characters.
        write(self.path("empty.txt"), b"")
        write(self.path("short.txt"), b"\r\n".join(read(ALLCHAR).split(b"\r\n")[:8000]) + b"\r\n")
        write(self.path("gap.txt"), read(ALLCHAR).replace(b"\r\n", b"\r\n\r\n", 1))
        # The table ends at its first 0x1A, as gb2utf8's does.
        lines = read(ALLCHAR).split(b"\r\n")
        write(self.path("cut.txt"), b"\r\n".join(lines[:8000]) + b"\r\n\x1a" +
              b"\r\n".join(lines[8000:]))
        os.mkdir(self.path("folder"))
        cases = [
            ("empty.txt", b"gb2utf8-tree: empty.txt: the character table holds 0 lines, fewer "
                          b"than the 8836 of the whole square\n"),
            ("short.txt", b"gb2utf8-tree: short.txt: the character table holds 8000 lines, "
                          b"fewer than the 8836 of the whole square\n"),
            ("gap.txt", b"gb2utf8-tree: gap.txt: line 2 of the character table is empty\n"),
            ("missing.txt", b"gb2utf8-tree: missing.txt: cannot open the character table: "
                            b"No such file or directory\n"),
            ("long.txt", b"gb2utf8-tree: long.txt: line 2 of the character table is longer "
                         b"than 32766 bytes\n"),
            ("cut.txt", b"gb2utf8-tree: cut.txt: the character table holds 8000 lines, "
                        b"fewer than the 8836 of the whole square\n"),
            ("folder", b"gb2utf8-tree: folder: cannot read the character table: Is a "
                       b"directory\n"),
        ]
        for table, message in cases:
            with self.subTest(table=table):
                run = self.run_tree("--table", table, "src", "dst", table=False)
                self.assertEqual((run.returncode, without_summary(run.stderr)), (1, message))
                self.assertFalse(os.path.exists(self.path("dst")))
        # What follows the 0x1A of a whole table is never read as lines.
        write(self.path("marked.txt"), read(ALLCHAR) + b"\x1a" + b"x\r\n" * 10000)
        run = self.run_tree("--table", "marked.txt", "src", "dst", table=False)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(read(self.path("dst", "a.txt")), read(self.path("src", "a.txt")) and
                         self.reference.of(gb(PROSE)))

    def test_progress_on_a_terminal_only(self):
        for n in range(30):
            write(self.path("src", f"{n}.txt"), gb(PROSE))
        primary, secondary = pty.openpty()
        process = subprocess.Popen([TREE, "--table", ALLCHAR, "src", "dst"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=secondary)
        os.close(secondary)
        shown = b""
        while True:
            ready, _, _ = select.select([primary], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(primary, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(primary)
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertRegex(shown, rb"\r30/30 files, [0-9.]+ MB of [0-9.]+ MB, [0-9.]+ MB/s, ")
        self.assertTrue(shown.endswith(b"\n"), shown)
        # On a terminal the summary comes even when every file converted cleanly.
        self.assertRegex(shown, rb"gb2utf8-tree: 30 converted, 0 UTF-8, 0 binary, 0 other "
                                rb"encoding, 0 failed; [0-9.]+ MB read, [0-9.]+ MB written\r?\n$")
        # -q: nothing, even there.
        primary, secondary = pty.openpty()
        run = subprocess.run([TREE, "-q", "--table", ALLCHAR, "src", "quiet"], cwd=self.dir,
                             stdin=subprocess.DEVNULL, stderr=secondary, timeout=60)
        os.close(secondary)
        self.assertEqual(run.returncode, 0)
        os.set_blocking(primary, False)
        try:
            shown = os.read(primary, 4096)
        except (BlockingIOError, OSError):  # nothing there, or the terminal closed
            shown = b""
        os.close(primary)
        self.assertEqual(shown, b"")


class Faults(TreeTest):
    def test_a_file_another_user_cannot_read_fails_alone(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run the program as the user nobody")
        program = self.path("bin", "gb2utf8-tree")
        os.makedirs(os.path.dirname(program))
        shutil.copy(TREE, program)
        table = self.path("bin", "AllChar.txt")
        shutil.copy(ALLCHAR, table)
        os.chmod(self.path("bin"), 0o755)
        for name in ("a.txt", "secret.txt", "z.txt", "sub/b.txt"):
            write(self.path("src", name), gb(PROSE), 0o644)
        os.chmod(self.path("src", "secret.txt"), 0o600)
        os.chmod(self.path("src", "sub"), 0o755)
        os.chmod(self.path("src"), 0o755)
        os.mkdir(self.path("dst"))
        os.chmod(self.path("dst"), 0o777)
        run = self.run_tree("--table", table, "src", "dst", table=False, prefix=NOBODY,
                            program=program)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(without_summary(run.stderr), b"gb2utf8-tree: src/secret.txt: cannot open: "
                                     b"Permission denied\n")
        self.assertEqual(sorted(files_under(self.path("dst"))), ["a.txt", "sub/b.txt", "z.txt"])
        self.assert_converted(self.path("src"), self.path("dst"))
        self.assert_no_temporaries(self.path("dst"))

    def test_a_disk_that_fills_midway_keeps_only_whole_outputs(self):
        if shutil.which("unshare") is None:
            self.skipTest("no unshare: a tmpfs cannot be mounted in a private namespace")
        source = self.path("src")
        for n in range(40):
            write(os.path.join(source, f"file {n:02}.txt"), mixed_gb(n, 100_000))
        write(os.path.join(source, "big.txt"), mixed_gb(99, 3 * BLOCK))
        # The tmpfs of 2 MiB takes some of the files; the rest find it full.
        script = ('mount -t tmpfs -o size=2m tmpfs "$1" || exit 120\n'
                  'mountpoint -q "$1" && [ "$(stat -f -c %T "$1")" = tmpfs ] || exit 120\n'
                  '"$2" --table "$3" -j 3 "$4" "$1" 2>"$5"\n'
                  'status=$?\n'
                  'cp -a "$1/." "$6" || exit 121\n'
                  'exit $status\n')
        os.mkdir(self.path("disk"))
        os.mkdir(self.path("kept"))
        run = subprocess.run([*NAMESPACE, "sh", "-c", script, "sh", self.path("disk"), TREE,
                              ALLCHAR, source, self.path("messages"), self.path("kept")],
                             capture_output=True, timeout=120)
        if run.returncode == 120:
            self.skipTest(f"cannot mount a tmpfs here: {run.stderr.decode(errors='replace')}")
        self.assertEqual(run.returncode, 1, without_summary(run.stderr))
        messages = without_summary(read(self.path("messages"))).decode().splitlines()
        self.assertTrue(messages)
        for line in messages:
            self.assertRegex(line, r"^gb2utf8-tree: .*: cannot (write|create a file in the folder)"
                                   r": No space left on device$")
        kept = files_under(self.path("kept"))
        self.assertLess(len(kept), 41)
        self.assert_no_temporaries(self.path("kept"))
        self.assert_converted(source, self.path("kept"))
        self.assertFalse(os.path.ismount(self.path("disk")))

    def big_output(self, process, folder):
        """Whether the big file's output is being written, some blocks of it there (the small
        files' outputs are far shorter): a temporary in `folder`, or an unnamed file the
        program holds open."""
        places = [os.path.join(folder, name) for name in os.listdir(folder)
                  if TEMPORARY.match(name)]
        try:
            for fd in os.listdir(f"/proc/{process.pid}/fd"):
                place = f"/proc/{process.pid}/fd/{fd}"
                target = os.readlink(place)
                if target.startswith(folder + "/") and target.endswith(" (deleted)"):
                    places.append(place)
        except OSError:
            pass
        for place in places:
            try:
                info = os.stat(place)
                if stat.S_ISREG(info.st_mode) and info.st_size >= 2 * BLOCK:
                    return True
            except OSError:
                pass
        return False

    def start_on_big_tree(self, old_outputs=False, in_place=False):
        """A tree whose first file takes a while, and the program started on it; returns once
        that file's output is being written. With `old_outputs`, DEST holds an older output
        of every file."""
        source = self.path("src")
        write(os.path.join(source, "0 big.txt"), mixed_gb(7, 4 * BLOCK) * 64)
        for n in range(200):
            write(os.path.join(source, f"small {n:03}.txt"), mixed_gb(n, 3000))
        os.mkdir(self.path("dst"))
        if old_outputs:
            for name in os.listdir(source):
                write(self.path("dst", name), b"old output")
        args = ["--in-place", "src"] if in_place else ["src", "dst"]
        process = subprocess.Popen([TREE, "--table", ALLCHAR, "-j", "2", *args],
                                   cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        deadline = time.monotonic() + 60
        while not self.big_output(process, source if in_place else self.path("dst")):
            self.assertIsNone(process.poll(), "the program ended before its first output")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)
        return process

    def assert_whole_outputs_only(self):
        for name, data in files_under(self.path("dst")).items():
            self.assertIsNone(TEMPORARY.match(name), name)
            if data != b"old output":
                self.assertEqual(data, self.reference.of(read(self.path("src", name))), name)

    def test_signals_midway_leave_no_partial_output_and_no_temporary(self):
        # Ctrl-C and its kin, and SIGQUIT and SIGPIPE, which also end the run.
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGPIPE):
            for old_outputs in (False, True):
                with self.subTest(signal=signal_number.name, old_outputs=old_outputs):
                    shutil.rmtree(self.path("src"), ignore_errors=True)
                    shutil.rmtree(self.path("dst"), ignore_errors=True)
                    process = self.start_on_big_tree(old_outputs)
                    process.send_signal(signal_number)
                    out, err = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, -signal_number)
                    self.assertEqual((out, err), (b"", b""))
                    self.assert_no_temporaries(self.path("dst"))
                    self.assertEqual(os.path.exists(self.path("dst", "0 big.txt")), old_outputs)
                    self.assert_whole_outputs_only()

    def test_a_report_to_a_pipe_whose_reader_has_gone_ends_the_run_as_ctrl_c_does(self):
        write(self.path("src", "0 big.txt"), mixed_gb(7, 4 * BLOCK) * 16)
        for n in range(2000):
            write(self.path("src", f"small {n:04}.txt"), mixed_gb(n % 50, 300))
        process = subprocess.Popen([TREE, "--table", ALLCHAR, "-j", "2", "--report", "/dev/stdout",
                                    "src", "dst"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(process.stdout.read(1))  # the first lines of the report
        deadline = time.monotonic() + 60
        while not self.big_output(process, self.path("dst")):  # the big file midway
            self.assertIsNone(process.poll(), "the program ended before its first output")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)
        process.stdout.close()  # and the reader gone
        err = process.stderr.read()
        self.assertEqual(process.wait(timeout=60), -signal.SIGPIPE, err)
        self.assertEqual(err, b"")
        self.assertFalse(os.path.exists(self.path("dst", "0 big.txt")))
        self.assert_no_temporaries(self.path("dst"))
        self.assert_whole_outputs_only()

    def test_a_file_size_limit_ends_the_run_as_ctrl_c_does(self):
        write(self.path("src", "0 big.txt"), mixed_gb(7, 4 * BLOCK))
        for n in range(50):
            write(self.path("src", f"small {n:03}.txt"), mixed_gb(n, 3000))
        run = self.run_tree("-j", "2", "src", "dst", preexec_fn=lambda: (
            resource.setrlimit(resource.RLIMIT_FSIZE, (BLOCK, BLOCK)),
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))))
        self.assertEqual(run.returncode, -signal.SIGXFSZ, run.stderr)
        self.assertFalse(os.path.exists(self.path("dst", "0 big.txt")))
        self.assert_no_temporaries(self.path("dst"))
        self.assert_whole_outputs_only()

    def test_after_sigkill_only_temporaries_are_left_and_the_next_run_removes_them(self):
        # Into DEST the outputs are unnamed until whole: nothing is left, but for an output
        # caught between its link under a temporary name and the rename over an older one
        # (one a worker at most).
        for old_outputs in (False, True):
            with self.subTest(old_outputs=old_outputs):
                shutil.rmtree(self.path("src"), ignore_errors=True)
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                process = self.start_on_big_tree(old_outputs)
                process.kill()
                process.communicate(timeout=60)
                left = [name for name in os.listdir(self.path("dst")) if TEMPORARY.match(name)]
                self.assertLessEqual(len(left), 2 if old_outputs else 0, left)
                for name in left:
                    self.assertIn(read(self.path("dst", name)),
                                  [self.reference.of(read(self.path("src", source)))
                                   for source in os.listdir(self.path("src"))
                                   if source != "0 big.txt"])
                    os.unlink(self.path("dst", name))
                self.assertEqual(os.path.exists(self.path("dst", "0 big.txt")), old_outputs)
                self.assert_whole_outputs_only()
        # In place named temporaries are left beside the files they were to replace: the big
        # file's, and those of the small files' batch that waited for their flush.
        shutil.rmtree(self.path("src"))
        shutil.rmtree(self.path("dst"))
        process = self.start_on_big_tree(in_place=True)
        process.kill()
        process.communicate(timeout=60)
        left = [name for name in os.listdir(self.path("src")) if TEMPORARY.match(name)]
        self.assertTrue(left)
        originals = {name: data for name, data in files_under(self.path("src")).items()
                     if not TEMPORARY.match(name)}
        self.assertEqual(originals["0 big.txt"], mixed_gb(7, 4 * BLOCK) * 64)
        run = self.run_tree("--in-place", "src")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assert_no_temporaries(self.path("src"))
        self.assertEqual(sorted(files_under(self.path("src"))), sorted(originals))
        self.assertEqual(read(self.path("src", "0 big.txt")),
                         self.reference.of(mixed_gb(7, 4 * BLOCK) * 64))


def examples_sample():
    return read(os.path.join(EXAMPLES, "sample.txt"))


def main():
    global TREE, GB2UTF8, ALLCHAR, EXAMPLES
    if len(sys.argv) < 5:
        sys.exit(f"usage: {sys.argv[0]} <gb2utf8-tree> <gb2utf8> <AllChar.txt> <examples> [options]")
    TREE, GB2UTF8, ALLCHAR, EXAMPLES = (os.path.abspath(arg) for arg in sys.argv[1:5])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])


if __name__ == "__main__":
    main()
