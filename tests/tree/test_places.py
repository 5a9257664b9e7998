"""End-to-end tests of where gb2utf8-tree reads and writes, on real folders and processes.

    test_places.py <gb2utf8-tree> <gb2utf8> <AllChar.txt> <examples folder> [unittest options]

Links in DEST and in SOURCE, folders swapped for links while a run writes (renameat2 with
RENAME_EXCHANGE, from a second process), DEST that is SOURCE under another name (a bind mount in
a private mount namespace, `nothere/..`, links), look-alike and live temporaries, two runs at
once, what is kept of owners, modes and dates, the flush in place seen under strace, names with
control characters in messages. Another user is `nobody`, by setpriv.
"""

import ctypes
import fcntl
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest

import test_tree
from test_tree import (BLOCK, NOBODY, NAMESPACE, PROSE, TEMPORARY, TreeTest, files_under, gb,
                       mixed_gb, read, snapshot, without_summary, write)

# Exchanges two names atomically, over and over, until it is stopped.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
first, second = (os.fsencode(name) for name in sys.argv[1:3])
sys.stdout.write("ready\n")
sys.stdout.flush()
while True:
    if libc.renameat2(-100, first, -100, second, 2) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
"""


def root_and(*tools):
    return os.geteuid() == 0 and all(shutil.which(tool) for tool in tools)


class Swapper:
    """A process exchanging `first` and `second` (a folder and a link) as fast as it can."""

    def __init__(self, first, second):
        self.process = subprocess.Popen([sys.executable, "-c", SWAPPER, first, second],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert self.process.stdout.readline() == b"ready\n", self.process.stderr.read()

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.communicate()


class LinksInDest(TreeTest):
    def test_a_link_where_a_folder_of_dest_is_expected_fails_its_files(self):
        write(self.path("src", "sub", "passwd"), gb(PROSE))
        write(self.path("src", "sub", "deeper", "group"), gb(PROSE))
        write(self.path("src", "top.txt"), gb(PROSE))
        write(self.path("other", "passwd"), b"root:x:0:0\n")
        os.makedirs(self.path("dst"))
        os.symlink("../other", self.path("dst", "sub"))
        before = snapshot(self.path("other"))
        run = self.run_tree("src", "dst")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(sorted(without_summary(run.stderr).decode().splitlines()), [
            f"gb2utf8-tree: dst/sub/{name}: not written: dst/sub: a symbolic link where a "
            "folder is expected (not followed)" for name in ("deeper/group", "passwd")])
        self.assertEqual(snapshot(self.path("other")), before)
        self.assertEqual(os.readlink(self.path("dst", "sub")), "../other")
        self.assertEqual(read(self.path("dst", "top.txt")), self.reference.of(gb(PROSE)))

    def test_a_name_with_control_characters_is_shown_as_ls_quotes_it(self):
        name = "sub\x1b[31m\nred"
        write(self.path("src", name, "a.txt"), gb(PROSE))
        os.makedirs(self.path("dst"))
        os.symlink("../other", self.path("dst", name))
        run = self.run_tree("src", "dst")
        self.assertEqual(run.returncode, 1)
        # ls quotes names that are there: the same names, as real entries elsewhere.
        write(self.path("quoted", "dst", name, "a.txt"), b"")
        quoted = subprocess.run(["ls", "-d", "--quoting-style=shell-escape",
                                 f"dst/{name}/a.txt", f"dst/{name}"], cwd=self.path("quoted"),
                                capture_output=True, text=True, check=True).stdout.splitlines()
        # ls sorts its names: the folder comes first.
        self.assertEqual(without_summary(run.stderr).decode(), f"gb2utf8-tree: {quoted[1]}: not written: "
                         f"{quoted[0]}: a symbolic link where a folder is expected (not followed)\n")
        self.assertNotIn(b"\x1b", run.stderr)

    def swap_during_run(self, in_place):
        """3,000 files in one folder, and the folder swapped with a link to a folder outside
        while they convert."""
        root = self.path("src") if in_place else self.path("dst")
        for n in range(3000):
            write(self.path("src", "sub", f"{n:04}.txt"), mixed_gb(n % 50, 2000))
        os.makedirs(self.path("dst", "sub"), exist_ok=True)
        outside = {f"{n:04}.txt": b"outside " + gb(PROSE) for n in range(0, 3000, 7)}
        for name, data in outside.items():
            write(self.path("outside", name), data)
        before = snapshot(self.path("outside"))
        os.symlink(self.path("outside"), os.path.join(root, "decoy"))
        swapper = Swapper(os.path.join(root, "sub"), os.path.join(root, "decoy"))
        try:
            args = ["--in-place", "src"] if in_place else ["src", "dst"]
            run = self.run_tree("-j", "8", "--all", *args, timeout=300)
        finally:
            swapper.stop()
        self.assertIn(run.returncode, (0, 1), run.stderr)
        self.assertEqual(snapshot(self.path("outside")), before)
        # The real folder is under one of the two names, the link under the other.
        folder = os.path.join(root, "sub" if os.path.isdir(os.path.join(root, "sub")) and
                              not os.path.islink(os.path.join(root, "sub")) else "decoy")
        self.assertFalse(os.path.islink(folder))
        self.assert_no_temporaries(root)
        return folder, run

    def test_dest_folder_swapped_with_a_link_during_a_run(self):
        folder, run = self.swap_during_run(in_place=False)
        outputs = files_under(folder)
        for name, data in outputs.items():
            self.assertEqual(data, self.reference.of(read(self.path("src", "sub", name))), name)
        for line in without_summary(run.stderr).decode().splitlines():
            self.assertRegex(line, r"a symbolic link where a folder is expected|not a folder")

    def test_in_place_file_swapped_with_a_link_during_a_run(self):
        """Files swapped with links to a secret elsewhere, over and over, while 3,000 files
        convert in place: the secret is never read into the tree, nor changed."""
        for n in range(3000):
            write(self.path("src", f"{n:04}.txt"), mixed_gb(n % 50, 2000))
        secret = gb("机密") * 100
        write(self.path("outside", "secret.txt"), secret, 0o600)
        before = snapshot(self.path("outside"))
        swapped = range(100, 3000, 250)  # twelve files, each swapped with its own link
        for n in swapped:
            os.symlink(self.path("outside", "secret.txt"), self.path("src", f"decoy {n}"))
        swappers = [Swapper(self.path("src", f"{n:04}.txt"), self.path("src", f"decoy {n}"))
                    for n in swapped]
        try:
            run = self.run_tree("-j", "8", "--all", "--in-place", "src", timeout=300)
        finally:
            for swapper in swappers:
                swapper.stop()
        self.assertIn(run.returncode, (0, 1), run.stderr)
        for line in without_summary(run.stderr).decode().splitlines():
            self.assertRegex(line, r"src/(\d{4}\.txt|decoy \d+): (a symbolic link now, left alone|"
                                   r"changed since its folder was read, left alone|"
                                   r"changed while it was converted, left alone)$")
        self.assertEqual(snapshot(self.path("outside")), before)
        for name, data in files_under(self.path("src")).items():
            if data is not None:
                self.assertNotIn(self.reference.of(secret)[:20], data, name)
                self.assertNotEqual(data, secret, name)
        self.assert_no_temporaries(self.path("src"))

    def test_in_place_folder_swapped_with_a_link_during_a_run(self):
        folder, run = self.swap_during_run(in_place=True)
        for n in range(3000):
            name = f"{n:04}.txt"
            data = read(os.path.join(folder, name))
            original = mixed_gb(n % 50, 2000)
            self.assertIn(data, (original, self.reference.of(original)), name)


class LinksInSource(TreeTest):
    def test_a_link_to_a_closed_folders_file_is_made_again_not_read(self):
        if not root_and("setpriv"):
            self.skipTest("needs root and setpriv to run the program as the user nobody")
        write(self.path("closed", "secret.txt"), b"the secret\n", 0o644)
        os.chmod(self.path("closed"), 0o700)
        write(self.path("src", "a.txt"), gb(PROSE), 0o644)
        os.symlink(self.path("closed", "secret.txt"), self.path("src", "leak.txt"))
        for folder in ("src", "bin"):
            os.makedirs(self.path(folder), exist_ok=True)
            os.chmod(self.path(folder), 0o755)
        program = self.path("bin", "gb2utf8-tree")
        shutil.copy(test_tree.TREE, program)
        shutil.copy(test_tree.ALLCHAR, self.path("bin", "AllChar.txt"))
        os.makedirs(self.path("dst"))
        os.chmod(self.path("dst"), 0o2777)  # setgid, as shared folders are
        run = self.run_tree("--table", self.path("bin", "AllChar.txt"), "src", "dst",
                            table=False, prefix=NOBODY, program=program)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(os.readlink(self.path("dst", "leak.txt")), self.path("closed", "secret.txt"))
        self.assertEqual(read(self.path("dst", "a.txt")), self.reference.of(gb(PROSE)))


class Apart(TreeTest):
    def setUp(self):
        super().setUp()
        write(self.path("src", "a.txt"), gb(PROSE))
        write(self.path("src", "inner", "b.txt"), gb(PROSE))

    def assert_refused(self, run, message):
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertTrue(run.stderr.startswith(message), run.stderr)
        self.assertEqual(read(self.path("src", "a.txt")), gb(PROSE))
        self.assertEqual(sorted(files_under(self.path("src"))), ["a.txt", "inner/b.txt"])

    def test_dest_that_is_source_by_another_name(self):
        os.symlink("src", self.path("link to src"))
        os.symlink("src/inner", self.path("link to inner"))
        cases = ["nothere/../src", "nothere/../src/inner/new", "link to src", "link to inner",
                 "link to src/inner", "./src/../src", "nothere/deeper/../../src/new"]
        for dest in cases:
            with self.subTest(dest=dest):
                self.assert_refused(self.run_tree("src", dest),
                                    b"gb2utf8-tree: DEST and SOURCE must lie apart: ")
                self.assertFalse(os.path.exists(self.path("nothere")))
        # SOURCE in DEST, by a link.
        self.assert_refused(self.run_tree("link to inner", "."),
                            b"gb2utf8-tree: DEST and SOURCE must lie apart: ")
        # Apart, though spelt alike: nothere/../dst is dst.
        run = self.run_tree("src", "nothere/../dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(sorted(files_under(self.path("dst"))), ["a.txt", "inner/b.txt"])
        self.assertFalse(os.path.exists(self.path("nothere")))
        # DEST named by a link on the command line: followed, once.
        os.makedirs(self.path("out"))
        os.symlink("out", self.path("link to out"))
        run = self.run_tree("src", "link to out")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        self.assertEqual(sorted(files_under(self.path("out"))), ["a.txt", "inner/b.txt"])
        self.assertTrue(os.path.islink(self.path("link to out")))

    def test_a_bind_mount_of_source_as_dest(self):
        if shutil.which("unshare") is None:
            self.skipTest("no unshare: no private mount namespace")
        os.makedirs(self.path("mounted"))
        script = ('mount --bind "$1" "$2" || exit 120\n'
                  '"$3" --table "$4" "$1" "$2/inner"; echo "inner $?"\n'
                  '"$3" --table "$4" "$1" "$2"; echo "top $?"\n'
                  '"$3" --table "$4" "$2/inner" "$1"; echo "reverse $?"\n')
        run = subprocess.run([*NAMESPACE, "sh", "-c", script, "sh", self.path("src"),
                              self.path("mounted"), test_tree.TREE, test_tree.ALLCHAR],
                             capture_output=True, timeout=60)
        if run.returncode == 120:
            self.skipTest(f"cannot bind-mount here: {run.stderr.decode(errors='replace')}")
        self.assertEqual(run.stdout, b"inner 2\ntop 2\nreverse 2\n", run.stderr)
        self.assertEqual(run.stderr.count(b"DEST and SOURCE must lie apart"), 3, run.stderr)
        self.assertEqual(sorted(files_under(self.path("src"))), ["a.txt", "inner/b.txt"])
        self.assertEqual(read(self.path("src", "a.txt")), gb(PROSE))

    def test_an_error_while_checking_is_reported_as_what_it_is(self):
        if not root_and("setpriv"):
            self.skipTest("needs root and setpriv to run the program as the user nobody")
        os.makedirs(self.path("closed", "dst"))
        os.chmod(self.path("closed"), 0o700)
        for folder in ("src", "src/inner"):
            os.chmod(self.path(folder), 0o755)
        os.chmod(self.path("src", "a.txt"), 0o644)
        os.chmod(self.path("src", "inner", "b.txt"), 0o644)
        run = self.run_tree("src", "closed/dst", prefix=NOBODY)
        self.assertEqual((run.returncode, run.stderr),
                         (1, b"gb2utf8-tree: closed: cannot open: Permission denied\n"))
        self.assertEqual(os.listdir(self.path("closed")), ["dst"])


class Temporaries(TreeTest):
    @staticmethod
    def hold(path):
        """Opens and locks a file as a live run holds its temporary."""
        fd = os.open(path, os.O_RDWR)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
        return fd

    def test_only_unheld_files_of_the_exact_pattern_are_removed(self):
        look_alikes = [".gb2utf8-tree-notes.tmp", ".gb2utf8-tree-ABCDEFG.tmp",
                       ".gb2utf8-tree-ABC-EF.tmp", "gb2utf8-tree-ABCDEF.tmp", ".gb2utf8-tree-ABCDEF.tmp~"]
        for form in ("dest", "in place"):
            with self.subTest(form=form):
                shutil.rmtree(self.path("src"), ignore_errors=True)
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                write(self.path("src", "a.txt"), gb(PROSE))
                folder = self.path("src") if form == "in place" else self.path("dst")
                for name in look_alikes:
                    write(os.path.join(folder, name), b"the user's own")
                write(os.path.join(folder, ".gb2utf8-tree-Stale1.tmp"), b"left by a kill")
                write(os.path.join(folder, ".gb2utf8-tree-Held22.tmp"), b"a live run's")
                os.makedirs(os.path.join(folder, ".gb2utf8-tree-Folder.tmp"))
                os.symlink("a.txt", os.path.join(folder, ".gb2utf8-tree-Link33.tmp"))
                held = self.hold(os.path.join(folder, ".gb2utf8-tree-Held22.tmp"))
                try:
                    args = ["--in-place", "src"] if form == "in place" else ["src", "dst"]
                    run = self.run_tree(*args)
                finally:
                    os.close(held)
                self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
                names = set(os.listdir(folder))
                self.assertNotIn(".gb2utf8-tree-Stale1.tmp", names)
                for name in [*look_alikes, ".gb2utf8-tree-Held22.tmp",
                             ".gb2utf8-tree-Folder.tmp", ".gb2utf8-tree-Link33.tmp"]:
                    self.assertIn(name, names)
                self.assertEqual(read(os.path.join(folder, ".gb2utf8-tree-Held22.tmp")),
                                 b"a live run's")
                self.assertEqual(read(os.path.join(folder, "a.txt")), self.reference.of(gb(PROSE)))
        # The user's files are copied into DEST like any other.
        shutil.rmtree(self.path("dst"), ignore_errors=True)
        run = self.run_tree("src", "dst")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        for name in look_alikes:
            self.assertEqual(read(self.path("dst", name)), b"the user's own", name)

    def test_two_runs_at_once(self):
        for n in range(400):
            write(self.path("src", f"{n % 4}", f"{n:03}.txt"), mixed_gb(n, 3000))
        for n in range(0, 400, 2):  # half of the outputs there already, half new
            write(self.path("dst", f"{n % 4}", f"{n:03}.txt"), b"old output")
        command = [test_tree.TREE, "--table", test_tree.ALLCHAR, "-j", "4", "src", "dst"]
        runs = [subprocess.Popen(command, cwd=self.dir, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        for process in runs:
            out, err = process.communicate(timeout=120)
            self.assertEqual((process.returncode, out, without_summary(err)), (0, b"", b""))
        self.assert_no_temporaries(self.path("dst"))
        self.assert_converted(self.path("src"), self.path("dst"), files_under(self.path("src")))


class Kept(TreeTest):
    DATES = (1_000_000_000, 1_200_000_000)  # atime, mtime (2001, 2008)

    def make_files(self, folder):
        modes = {"plain.txt": 0o644, "setuid.txt": 0o4755, "setgid.txt": 0o2750,
                 "sticky.txt": 0o1644, "closed.txt": 0o600}
        for name, mode in modes.items():
            write(os.path.join(folder, name), gb(PROSE))
            os.chmod(os.path.join(folder, name), mode)
            os.utime(os.path.join(folder, name), ns=tuple(d * 10**9 + 123 for d in self.DATES))
        return modes

    def assert_dates(self, path):
        info = os.stat(path)
        self.assertEqual((info.st_atime_ns, info.st_mtime_ns),
                         tuple(d * 10**9 + 123 for d in self.DATES), path)

    def test_in_place_keeps_owner_group_mode_and_dates(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give files to another user")
        modes = self.make_files(self.path("texts"))
        for name in modes:
            os.chown(self.path("texts", name), 65534, 65534)
        run = self.run_tree("--in-place", "texts")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        for name, mode in modes.items():
            path = self.path("texts", name)
            info = os.stat(path)
            self.assert_dates(path)  # before it is read
            self.assertEqual(read(path), self.reference.of(gb(PROSE)), name)
            self.assertEqual((info.st_uid, info.st_gid), (65534, 65534), name)
            self.assertEqual(stat.S_IMODE(info.st_mode), mode & 0o777, name)

    def test_in_place_as_a_user_keeps_what_a_user_may_give(self):
        if not root_and("setpriv"):
            self.skipTest("needs root and setpriv to run the program as the user nobody")
        modes = self.make_files(self.path("texts"))
        os.chown(self.path("texts"), 65534, 65534)
        for name in modes:
            os.chown(self.path("texts", name), 65534, 0)  # a group nobody is not in
        # The program and its table where nobody reaches them, wherever the build tree is.
        os.makedirs(self.path("bin"))
        os.chmod(self.path("bin"), 0o755)
        program = self.path("bin", "gb2utf8-tree")
        shutil.copy(test_tree.TREE, program)
        shutil.copy(test_tree.ALLCHAR, self.path("bin", "AllChar.txt"))
        run = self.run_tree("--table", self.path("bin", "AllChar.txt"), "--in-place", "texts",
                            table=False, prefix=NOBODY, program=program)
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        for name, mode in modes.items():
            info = os.stat(self.path("texts", name))
            self.assertEqual(info.st_uid, 65534, name)
            self.assertEqual(stat.S_IMODE(info.st_mode), mode & 0o777, name)
            self.assert_dates(self.path("texts", name))

    def test_dest_gets_the_dates_and_the_mode_less_the_umask(self):
        write(self.path("dst", "plain.txt"), b"old output")  # replaced, not written into
        for umask in (0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                modes = self.make_files(self.path("src"))  # the last run read them: new atimes
                run = self.run_tree("src", "dst", preexec_fn=lambda: os.umask(umask))
                self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
                for name, mode in modes.items():
                    path = self.path("dst", name)
                    self.assert_dates(path)  # before it is read
                    self.assertEqual(read(path), self.reference.of(gb(PROSE)), name)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode & 0o777 & ~umask,
                                     name)


@unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                 "LeakSanitizer does not run under strace")
class Flush(TreeTest):
    def traced(self, *args):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        log = self.path("trace.log")
        run = self.run_tree(*args, prefix=["strace", "-f", "-qq", "-o", log, "-e",
                                           "trace=syncfs,fdatasync,fsync,rename,renameat,renameat2,linkat"])
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        calls = []
        for line in read(log).decode().splitlines():
            for call in ("syncfs", "fdatasync", "fsync", "renameat2", "renameat", "rename", "linkat"):
                if f" {call}(" in f" {line.split(' ', 1)[-1]}" or line.split(" ", 1)[-1].startswith(call + "("):
                    calls.append(call)
                    break
        return calls

    def test_in_place_flushes_before_the_first_rename(self):
        for n in range(300):
            write(self.path("texts", f"{n % 3}", f"{n:03}.txt"), mixed_gb(n, 3000))
        calls = self.traced("-j", "4", "--in-place", "texts")
        renames = [n for n, call in enumerate(calls) if call.startswith("rename")]
        flushes = [n for n, call in enumerate(calls) if call in ("syncfs", "fdatasync")]
        self.assertEqual(len(renames), 300)
        self.assertTrue(flushes and flushes[0] < renames[0], calls[:10])
        # Batches: far fewer flushes than files.
        self.assertLess(len(flushes), 300 // 4)

    def test_dest_does_not_flush(self):
        for n in range(50):
            write(self.path("src", f"{n:03}.txt"), mixed_gb(n, 3000))
        calls = self.traced("src", "dst")
        self.assertEqual([call for call in calls if call in ("syncfs", "fdatasync", "fsync")], [])
        self.assertEqual(calls.count("linkat"), 50)


class NamedTwice(TreeTest):
    def test_the_same_file_reached_twice_is_converted_once(self):
        write(self.path("texts", "a.txt"), gb(PROSE))
        write(self.path("texts", "sub", "b.txt"), gb(PROSE))
        os.symlink("texts", self.path("again"))
        os.link(self.path("texts", "a.txt"), self.path("texts", "sub", "hard link.txt"))
        run = self.run_tree("--all", "--report", "report.json", "--in-place", "texts",
                            "again/a.txt", "again/sub", "texts/sub/b.txt")
        self.assertEqual((run.returncode, without_summary(run.stderr)), (0, b""))
        # A hard link is a name of its own: replaced by the conversion of the same bytes.
        for name in ("a.txt", "sub/b.txt", "sub/hard link.txt"):
            self.assertEqual(read(self.path("texts", name)), self.reference.of(gb(PROSE)), name)
        self.assertEqual(len(read(self.path("report.json")).decode().splitlines()), 3)


def main():
    if len(sys.argv) < 5:
        sys.exit(f"usage: {sys.argv[0]} <gb2utf8-tree> <gb2utf8> <AllChar.txt> <examples> [options]")
    test_tree.TREE, test_tree.GB2UTF8, test_tree.ALLCHAR, test_tree.EXAMPLES = (
        os.path.abspath(arg) for arg in sys.argv[1:5])
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])


if __name__ == "__main__":
    main()
