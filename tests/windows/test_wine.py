#!/usr/bin/env python3
"""gb2utf8.exe under wine: the same conversions, reports and statuses as the Linux program.

    GB2UTF8=<gb2utf8.exe> [GB2UTF8_TABLE=<AllChar.txt>] test_wine.py
                 [--linux <gb2utf8>] [--package-dir <folder of the .zip>] [unittest options]

The program runs through tools/wine-run (wine64, WINEDEBUG=-all, the build's scratch prefix) in
a scratch directory of its own, which wine shows as a folder of drive Z:. With --linux, the
conversions are run through the Linux program too and must give the same bytes.
"""

import locale
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import e2e_common as e2e  # noqa: E402

WINE_RUN = os.path.join(HERE, "..", "..", "tools", "wine-run")
LINUX_PROGRAM = None
PACKAGE_DIR = None
CHINESE_LOCALE = "zh_CN.UTF-8"
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
e2e.MESSAGES.setdefault(70, b"Permission denied")


def keep_wine_ready():
    """One wine server for the runs, kept for five seconds after each, with wine's own
    background programs started once: a run that finds them starts in a fraction of a second,
    and none of them holds a test's pipes open after its run. They get no standard streams of
    the tests'."""
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    # A server that is still running (made by an earlier run) cannot be told to stay: it is
    # waited for, and a staying one started in its place.
    subprocess.run([WINE_RUN, "cmd", "/c", "exit"], **quiet)
    subprocess.run([WINESERVER, "-w"], **quiet)
    subprocess.run([WINESERVER, "-p5"], **quiet)
    subprocess.run([WINE_RUN, "cmd", "/c", "exit"], **quiet)


def setUpModule():
    os.environ.setdefault("WINEPREFIX", os.path.abspath(
        os.path.join(os.path.dirname(os.path.abspath(e2e.PROGRAM)), "..", "wine")))
    keep_wine_ready()


def inputs():
    """Inputs whose conversion both builds must give alike: the sample, every code of the
    square, bad pairs, a lead byte before ASCII and at the end, a 0x1A in the middle, and inputs
    and outputs of many buffers of the services."""
    codes = b"".join(bytes([lead, trail]) + b"\r\n" for lead in range(0xA1, 0xFF)
                     for trail in range(0xA1, 0xFF))
    return {
        "sample": e2e.sample(),
        "square": codes + b"\x80\xff\xa1\xa0\xb0A\xfe\xfe\xb0",
        "end mark": b"ab\xb0\xa1\x1acd\xb0\xa1\r\n",
        "large": e2e.sample() * 3000,
        "mark past the read-ahead": e2e.sample() * 400 + b"\xb0\x1a" + e2e.sample(),
    }


class Wine(e2e.ScratchTest):
    def run_exe(self, *args, **options):
        return self.run_program(*args, prefix=[WINE_RUN], **options)

    def run_in_cmd(self, command, **options):
        """`command` run by cmd.exe, with gb2utf8 the program under test: its redirections are
        cmd's own, of files Windows opened (wine cannot tell which file a standard handle from
        the Linux side is)."""
        exe = "z:" + os.path.abspath(e2e.PROGRAM).replace("/", "\\")
        if " " in exe:
            self.skipTest("cmd /c is handed the program's path unquoted: it must hold no blank")
        return self.run_program("/c", command.replace("gb2utf8", exe, 1),
                                prefix=[WINE_RUN], program="cmd", **options)

    def run_linux(self, *args, stdin=subprocess.DEVNULL):
        """What the Linux program gives for `args` in a scratch directory of its own, holding the
        same files as this test's."""
        place = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, place)
        for name in os.listdir(self.dir):
            if os.path.isfile(self.path(name)):
                shutil.copyfile(self.path(name), os.path.join(place, name))
        done = subprocess.run([LINUX_PROGRAM, *args], cwd=place, stdin=stdin,
                              capture_output=True)
        files = {name: e2e.read_bytes(os.path.join(place, name)) for name in os.listdir(place)}
        return done.returncode, done.stdout, files


class Conversion(Wine):
    def test_sample_converts_to_its_expected_output(self):
        self.put("sample.txt", e2e.sample())
        run = self.run_exe("sample.txt", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())

    def test_files_convert_to_the_bytes_of_the_linux_build(self):
        if LINUX_PROGRAM is None:
            self.skipTest("no Linux program given (--linux)")
        for label, data in inputs().items():
            with self.subTest(input=label):
                self.put("IN.TXT", data)
                if os.path.exists(self.path("OUT.TXT")):
                    os.remove(self.path("OUT.TXT"))
                run = self.run_exe("in.txt", "out.txt", creates=["OUT.TXT"])
                status, output, files = self.run_linux("in.txt", "out.txt")
                self.assertEqual((run.status, run.output), (status, output))
                self.assertEqual(self.get("OUT.TXT"), files["OUT.TXT"])

    def test_a_long_output_asks_for_the_free_space_once(self):
        # Asking makes wine read folders: it is asked once and counted down, not once per
        # buffer of gathered output (80 of them here). Wine traces each query; the opens of the
        # table, the input and the output ask for their drive's too.
        copies = 20 * 1024 * 1024 // len(e2e.sample_expected())
        self.put("IN.TXT", e2e.sample() * copies)
        done = subprocess.run([WINE, e2e.PROGRAM, "in.txt", "out.txt"], cwd=self.dir,
                              capture_output=True, env=dict(os.environ, WINEDEBUG="trace+volume"))
        self.assertEqual((done.returncode, done.stdout), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected() * copies)
        queries = [line for line in done.stderr.splitlines()
                   if b"trace:volume:GetDiskFreeSpaceExW" in line]
        self.assertTrue(queries, "wine traced no query of the free space")
        self.assertLessEqual(len(queries), 4, b"\n".join(queries[:6]))

    def test_an_existing_output_is_replaced_exactly(self):
        # Outputs shorter and longer than the old content, within one buffer of the services and
        # across many.
        for copies, old in ((1, b"z" * 100_000), (1, b"old"), (3000, b"z" * 3_000_000),
                            (3000, b"z" * 1000)):
            with self.subTest(copies=copies, old_length=len(old)):
                self.put("IN.TXT", e2e.sample() * copies)
                self.put("OUT.TXT", old)
                run = self.run_exe("in.txt", "out.txt", changes=["OUT.TXT"])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected() * copies)

    def test_the_null_device_takes_the_output(self):
        self.put("IN.TXT", e2e.sample())
        for name in ("nul", "NUL", "nul.txt", "sub\\..\\nul"):
            with self.subTest(name=name):
                run = self.run_exe("in.txt", name)
                self.assertEqual((run.status, run.output), (0, b""))
        run = self.run_exe("nul", "out.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), b"")


class Names(Wine):
    """Which entry a typed name reaches: the current directory's folders as Windows spells them,
    then each component as typed where there is such an entry, else its 8.3 form, as the Linux
    build finds them."""

    def test_long_folders_above_and_below_the_current_directory_are_reached(self):
        for folder in ("My Documents", "Documents", "LongFolderName"):
            os.makedirs(self.path(folder, "sub"))
            shutil.copyfile(self.path("AllChar.txt"), self.path(folder, "sub", "AllChar.txt"))
            self.put(os.path.join(folder, "IN.TXT"), e2e.sample())
        # (current directory below the scratch folder, arguments, file created)
        cases = (
            ("My Documents\\sub", "..\\in.txt ..\\out.txt", "My Documents/OUT.TXT"),
            ("Documents\\sub", "..\\in.txt ..\\..\\documents\\out.txt", "Documents/OUT.TXT"),
            ("Documents\\sub", "..\\..\\longfoldername\\in.txt out.txt", "Documents/sub/OUT.TXT"),
            ("", "documents\\in.txt documents\\sub\\out.txt", "Documents/sub/OUT.TXT"),
            ("", "longfoldername\\in.txt longfoldername\\sub\\out.txt",
             "LongFolderName/sub/OUT.TXT"),
        )
        for where, args, created in cases:
            with self.subTest(where=where, args=args):
                command = f"cd {where}&& gb2utf8 {args}" if where else f"gb2utf8 {args}"
                run = self.run_in_cmd(command, creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
                os.remove(self.path(created))

    def test_a_long_name_is_found_as_typed_and_a_new_one_gets_its_short_form(self):
        self.put("LongInputName", e2e.sample())
        run = self.run_exe("longinputname", "longoutputname", creates=["LONGOUTP.UTN"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("LONGOUTP.UTN"), e2e.sample_expected())
        if LINUX_PROGRAM is not None:
            status, output, files = self.run_linux("longinputname", "longoutputname")
            self.assertEqual((status, output, files.get("LONGOUTP.UTN")),
                             (0, b"", e2e.sample_expected()))
        # An abbreviation of a long name reaches nothing.
        self.assert_error(self.run_exe("longinpu.tna", "out.txt"), 53, e2e.AT_INPUT)


class Usage(Wine):
    def test_a_command_line_without_a_blank_shows_the_usage_and_stops(self):
        for args in ([], ["in.txt"]):
            with self.subTest(args=args):
                run = self.run_exe(*args)
                self.assertEqual((run.status, run.output), (0, e2e.USAGE_AND_STOP))


class Refusals(Wine):
    def test_missing_and_refused_files_are_reported(self):
        self.put("IN.TXT", e2e.sample())
        os.mkdir(self.path("SUB"))
        # (arguments, error, where)
        cases = (
            (["missing.txt", "out.txt"], 53, e2e.AT_INPUT),
            (["nodir\\in.txt", "out.txt"], 76, e2e.AT_INPUT),
            (["in.txt", "nodir\\out.txt"], 76, e2e.AT_OUTPUT),
            (["sub", "out.txt"], 75, e2e.AT_INPUT),
            (["in.txt", "sub"], 75, e2e.AT_OUTPUT),
            (["in.txt", "a+b"], 64, e2e.AT_OUTPUT),
            (["in.txt", "out*.txt"], 64, e2e.AT_OUTPUT),
            (["in.txt", " out"], 64, e2e.AT_OUTPUT),
            # An empty argument reaches the program as the two quotes of the command line.
            (["in.txt", ""], 64, e2e.AT_OUTPUT),
            (["in.txt", "q:out.txt"], 68, e2e.AT_OUTPUT),
            (["q:in.txt", "out.txt"], 68, e2e.AT_INPUT),
            (["in.txt", "kybd:"], 54, e2e.AT_OUTPUT),
            (["scrn:", "out.txt"], 54, e2e.AT_INPUT),
            (["pipe:", "out.txt"], 80, e2e.AT_INPUT),
        )
        for args, number, where in cases:
            with self.subTest(args=args):
                self.assert_error(self.run_exe(*args), number, where)

    def test_a_missing_table_is_reported_before_any_file_is_touched(self):
        os.remove(self.path("AllChar.txt"))
        self.put("IN.TXT", e2e.sample())
        self.assert_error(self.run_exe("in.txt", "out.txt"), 53, e2e.AT_TABLE)

    def test_the_same_file_is_never_both_input_and_output(self):
        self.put("IN.TXT", e2e.sample())
        os.link(self.path("IN.TXT"), self.path("HARD.TXT"))
        os.symlink("IN.TXT", self.path("SOFT.TXT"))
        whole = "z:" + self.dir.replace("/", "\\") + "\\in.txt"
        for output in ("IN.TXT", "in.txt", ".\\in.txt", "sub\\..\\in.txt", whole, "hard.txt",
                       "soft.txt"):
            with self.subTest(output=output):
                self.assert_error(self.run_exe("in.txt", output), 55, e2e.AT_OUTPUT)
        self.assertEqual(self.get("IN.TXT"), e2e.sample())

    def test_standard_input_that_is_the_output_file_is_refused(self):
        # More than one buffer of the services: a refusal that came late would show as a cut.
        content = e2e.sample() * 400
        self.put("IN.TXT", content)
        for output in ("in.txt", "IN.TXT", ".\\in.txt"):
            with self.subTest(output=output):
                self.assert_error(self.run_in_cmd(f"gb2utf8 con {output} < in.txt"), 55,
                                  e2e.AT_OUTPUT)
                self.assertEqual(self.get("IN.TXT"), content)
        # Another file as standard input is converted as ever.
        run = self.run_in_cmd("gb2utf8 con out.txt < in.txt", creates=["OUT.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected() * 400)

    def test_a_device_name_with_no_device_behind_it_is_unavailable(self):
        self.put("IN.TXT", e2e.sample())
        for output in ("prn", "lpt1", "LPT3.TXT", "com5"):
            with self.subTest(output=output):
                self.assert_error(self.run_exe("in.txt", output), 68, e2e.AT_OUTPUT)

    def test_a_second_program_cannot_open_a_file_being_written(self):
        self.put("IN.TXT", e2e.sample())
        writer = subprocess.Popen([WINE_RUN, e2e.PROGRAM, "con", "out.txt"], cwd=self.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            # The writer holds OUT.TXT open while it waits for its input.
            deadline = time.monotonic() + 60
            while not os.path.exists(self.path("OUT.TXT")) and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(0.5)
            self.assertTrue(os.path.exists(self.path("OUT.TXT")))
            # A second writer, and a reader, meet the sharing violation: 70.
            self.assert_error(self.run_exe("in.txt", "out.txt", changes=["OUT.TXT"]), 70,
                              e2e.AT_OUTPUT)
            self.assert_error(self.run_exe("out.txt", "other.txt", changes=["OUT.TXT"]), 70,
                              e2e.AT_INPUT)
            output, errors = writer.communicate(e2e.sample(), timeout=60)
        finally:
            if writer.poll() is None:
                writer.kill()
                writer.wait()
        self.assertEqual((writer.returncode, output, errors), (0, b"", b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())


class Console(Wine):
    def test_con_and_scrn_through_pipes_give_the_bytes_of_the_linux_build(self):
        data = dict(inputs())
        data["end mark"] = b"ab\x1acd\xb0\xa1\x1a"  # from the console, 0x1A is a byte like others
        for label, content in data.items():
            for args in (["con", "scrn:"], ["con", "cons:"]):
                with self.subTest(input=label, args=args):
                    with tempfile.TemporaryFile() as source:
                        source.write(content)
                        source.seek(0)
                        run = self.run_exe(*args, stdin=source)
                        if LINUX_PROGRAM is not None:
                            source.seek(0)
                            status, output, _ = self.run_linux(*args, stdin=source)
                            self.assertEqual((run.status, run.output), (status, output))
                    self.assertEqual(run.status, 0)

    def test_input_through_a_pipe_converts_as_from_a_file(self):
        reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            run = self.run_exe("con", "scrn:", stdin=reader.stdout,
                               during=lambda _: (reader.stdin.write(e2e.sample() * 50),
                                                 reader.stdin.close()))
        finally:
            reader.stdout.close()
            reader.wait()
        self.assertEqual((run.status, run.output), (0, e2e.sample_expected() * 50))

    def test_output_to_a_reader_that_stops_ends_the_run_with_its_status(self):
        self.put("BIG.GB", e2e.sample() * (16 * 1024 * 1024 // len(e2e.sample())))
        program = subprocess.Popen([WINE_RUN, e2e.PROGRAM, "big.gb", "scrn:"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        first = program.stdout.read(100)
        program.stdout.close()
        errors = program.stderr.read()
        status = program.wait(timeout=60)
        self.assertEqual(first, e2e.sample_expected()[:100])
        # Device I/O error; its report went the way of the text.
        self.assertEqual((status, errors), (255, b""))

    def test_a_file_to_the_console_drops_only_the_end_marks(self):
        self.put("IN.TXT", b"a\x1ab\xb0\xa1")
        for output in ("scrn:", "con"):
            with self.subTest(output=output):
                run = self.run_exe("in.txt", output)
                self.assertEqual(run.status, 0)
                if LINUX_PROGRAM is not None:
                    status, linux_output, _ = self.run_linux("in.txt", output)
                    self.assertEqual((run.status, run.output), (status, linux_output))
        self.assertEqual(self.run_exe("in.txt", "scrn:").output, b"a")


# Runs inside a private mount namespace: the build's prefix seen through an overlay (so that
# nothing this namespace's wine server writes reaches the prefix outside), a fresh /tmp (so
# that no wine server from outside is found, and one of this namespace starts, seeing its
# mounts), and two small equal disks, one for each build's output.
FULL_DISK_SCRIPT = r"""
set -eu
results=$1 prefix=$2 exe=$3 linux=$4 size=$5
mount -t tmpfs -o size=64m tmpfs /mnt
mkdir /mnt/results /mnt/upper /mnt/work /mnt/data /mnt/windows /mnt/linux
mount --bind "$results" /mnt/results
cp /mnt/results/IN.TXT /mnt/results/AllChar.txt /mnt/data/
mount -t overlay overlay -o "lowerdir=$prefix,upperdir=/mnt/upper,workdir=/mnt/work" "$prefix"
mount -t tmpfs -o size=64m tmpfs /tmp
for build in windows linux; do
  mount -t tmpfs -o "size=$size" tmpfs /mnt/$build
  cp /mnt/data/AllChar.txt /mnt/$build/
done
cd /mnt/windows
set +e
WINEPREFIX=$prefix WINEDEBUG=-all /usr/lib/wine/wine64 "$exe" 'z:\mnt\data\in.txt' out.txt \
  >/mnt/results/windows.stdout </dev/null
echo $? >/mnt/results/windows.status
cd /mnt/linux
"$linux" 'c:\mnt\data\in.txt' out.txt >/mnt/results/linux.stdout </dev/null
echo $? >/mnt/results/linux.status
set -e
cp /mnt/windows/OUT.TXT /mnt/results/windows.out
cp /mnt/linux/OUT.TXT /mnt/results/linux.out
WINEPREFIX=$prefix /usr/lib/wine/wineserver -k || true
"""


class FullDisk(Wine):
    """A small tmpfs in a private mount namespace holds the output, as for the Linux build's
    tests; wine's server, which opens the files, runs in that namespace too."""

    def test_a_full_disk_keeps_what_fitted_as_the_linux_build_does(self):
        if LINUX_PROGRAM is None:
            self.skipTest("no Linux program given (--linux)")
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare to mount a small disk in a private namespace")
        if any(os.path.abspath(path).startswith("/tmp/") for path in
               (e2e.PROGRAM, LINUX_PROGRAM, os.environ["WINEPREFIX"])):
            self.skipTest("the programs and the wine prefix must lie outside /tmp, which the "
                          "namespace replaces")
        # Disks that fill at once, within the first buffers, and after the services gathered
        # output while the free space vouched for it.
        # The server outside may end while this runs without it.
        self.addCleanup(keep_wine_ready)
        self.put("IN.TXT", e2e.sample() * 8000)
        expected = e2e.sample_expected() * 8000
        for size in ("48k", "192k", "2m"):
            with self.subTest(size=size):
                done = subprocess.run(
                    ["unshare", "-m", "--propagation", "private", "bash", "-c",
                     FULL_DISK_SCRIPT, "full-disk", self.dir, os.environ["WINEPREFIX"],
                     e2e.PROGRAM, LINUX_PROGRAM, size],
                    capture_output=True, timeout=120)
                if not os.path.exists(self.path("windows.status")):
                    self.skipTest("cannot mount a small disk for wine here: "
                                  + done.stderr.decode(errors="replace")[-300:])
                self.assertEqual(done.returncode, 0, done.stderr)
                status = int(self.get("windows.status"))
                kept = self.get("windows.out")
                self.assertEqual((status, self.get("windows.stdout")),
                                 (255, e2e.error_report(61, e2e.AT_CONVERT)))
                self.assertTrue(0 < len(kept) < len(expected), len(kept))
                self.assertEqual(kept, expected[:len(kept)])
                self.assertEqual((status, self.get("windows.stdout"), kept),
                                 (int(self.get("linux.status")), self.get("linux.stdout"),
                                  self.get("linux.out")))
                for name in os.listdir(self.dir):
                    if name.startswith(("windows.", "linux.")):
                        os.remove(self.path(name))


def chinese_locale(name=CHINESE_LOCALE):
    """Whether the host has the UTF-8 locale `name` that wine needs for its code page (zh_CN:
    936, zh_TW: 950), made with localedef where it is missing and this runs as root."""
    try:
        locale.setlocale(locale.LC_ALL, name)
        locale.setlocale(locale.LC_ALL, "C")
        return True
    except locale.Error:
        pass
    if os.geteuid() != 0 or shutil.which("localedef") is None:
        return False
    subprocess.run(["localedef", "-i", name.split(".")[0], "-f", "UTF-8", name],
                   capture_output=True)
    try:
        locale.setlocale(locale.LC_ALL, name)
        locale.setlocale(locale.LC_ALL, "C")
        return True
    except locale.Error:
        return False


class CodePageNames(Wine):
    """Runs under the locale LOCALE, whose code page wine takes for the OEM code page."""

    LOCALE = CHINESE_LOCALE

    @classmethod
    def setUpClass(cls):
        if not chinese_locale(cls.LOCALE):
            raise unittest.SkipTest(f"no {cls.LOCALE} locale here, and it cannot be made "
                                    "(localedef, package locales, as root)")

    def setUp(self):
        super().setUp()
        os.environ["LANG"] = self.LOCALE
        os.environ["LC_ALL"] = self.LOCALE
        self.addCleanup(os.environ.pop, "LANG")
        self.addCleanup(os.environ.pop, "LC_ALL")


class ChineseNames(CodePageNames):
    """Under a Chinese locale wine's OEM code page is 936: names reach the program as GB2312
    bytes, as on Chinese MS-DOS and Windows."""

    def test_a_character_is_never_turned_into_another(self):
        # In code page 936 (GBK) 時間 is 95 72 E9 67: trail bytes that are the letters r and g;
        # 乗 and 俓 are 81 5C and 82 5C: trail bytes that are backslashes.
        self.put("IN.TXT", e2e.sample())
        for output, created in (("時間.txt", "時間.TXT"), ("乗俓.txt", "乗俓.TXT"),
                                ("時間乗", "時間乗")):
            with self.subTest(output=output):
                run = self.run_exe("in.txt", output, creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
                run = self.run_exe(output, "out.txt", creates=["OUT.TXT"])
                self.assertEqual((run.status, run.output), (0, b""))
                os.remove(self.path("OUT.TXT"))

    def test_a_current_directory_of_such_characters_is_reached(self):
        os.makedirs(self.path("時間乗", "sub"))
        for folder in ("時間乗", os.path.join("時間乗", "sub")):
            shutil.copyfile(self.path("AllChar.txt"), self.path(folder, "AllChar.txt"))
        self.put(os.path.join("時間乗", "IN.TXT"), e2e.sample())
        for where, args, created in (("時間乗", "in.txt out.txt", "時間乗/OUT.TXT"),
                                     ("時間乗\\sub", "..\\in.txt out.txt", "時間乗/sub/OUT.TXT")):
            with self.subTest(where=where):
                run = self.run_in_cmd(f"cd {where}&& gb2utf8 {args}", creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())

    def test_chinese_names_are_found_and_created(self):
        self.put("中文.txt", e2e.sample())
        run = self.run_exe("中文.txt", "输出.txt", creates=["输出.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("输出.TXT"), e2e.sample_expected())
        # Eight bytes before the dot, four characters of two bytes each; the ninth byte begins
        # the extension.
        run = self.run_exe("中文.txt", "中文输出名", creates=["中文输出.名"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("中文输出.名"), e2e.sample_expected())

    def test_a_name_cut_inside_a_character_cannot_be_reached(self):
        # The extension keeps three bytes: the first byte of 字 is left without its second,
        # which no Windows name can hold.
        self.put("IN.TXT", e2e.sample())
        self.assert_error(self.run_exe("in.txt", "中文输出名字"), 76, e2e.AT_OUTPUT)

    def test_a_missing_chinese_name_is_reported(self):
        self.assert_error(self.run_exe("没有.txt", "out.txt"), 53, e2e.AT_INPUT)
        os.mkdir(self.path("目录"))
        self.put("IN.TXT", e2e.sample())
        run = self.run_exe("in.txt", "目录\\输出.txt", creates=["目录/输出.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))

    def test_the_same_chinese_file_is_refused_as_output(self):
        self.put("中文.TXT", e2e.sample())
        self.assert_error(self.run_exe("中文.txt", "中文.TXT"), 55, e2e.AT_OUTPUT)


class TraditionalChineseNames(CodePageNames):
    """Under a Taiwanese locale wine's OEM code page is 950 (Big5): 工 is A4 75 and 報告 B3 F8
    A7 69, trail bytes that are letters; 功 is A5 5C, a backslash."""

    LOCALE = "zh_TW.UTF-8"

    def test_names_and_the_current_directory_keep_their_characters(self):
        self.put("IN.TXT", e2e.sample())
        for output in ("工作.txt", "功.txt"):
            with self.subTest(output=output):
                created = output.replace(".txt", ".TXT")
                run = self.run_exe("in.txt", output, creates=[created])
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(self.get(created), e2e.sample_expected())
        os.mkdir(self.path("報告"))
        shutil.copyfile(self.path("AllChar.txt"), self.path("報告", "AllChar.txt"))
        self.put(os.path.join("報告", "IN.TXT"), e2e.sample())
        run = self.run_in_cmd("cd 報告&& gb2utf8 in.txt 工作.txt", creates=["報告/工作.TXT"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get(os.path.join("報告", "工作.TXT")), e2e.sample_expected())


class Package(unittest.TestCase):
    def test_the_zip_holds_the_program_its_table_and_its_papers_and_converts(self):
        if PACKAGE_DIR is None:
            self.skipTest("no package folder given (--package-dir)")
        found = [name for name in os.listdir(PACKAGE_DIR) if name.endswith("-win64.zip")]
        self.assertEqual(len(found), 1, found)
        place = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, place)
        with zipfile.ZipFile(os.path.join(PACKAGE_DIR, found[0])) as package:
            names = sorted(name for name in package.namelist() if not name.endswith("/"))
            top = found[0][:-len(".zip")]
            self.assertEqual(names, sorted(f"{top}/{name}" for name in
                                           ("gb2utf8.exe", "gb2utf8-tree.exe", "AllChar.txt",
                                            "README.txt", "LICENSE.txt")))
            package.extractall(place)
        folder = os.path.join(place, top)
        self.assertEqual(e2e.read_bytes(os.path.join(folder, "AllChar.txt")),
                         e2e.read_bytes(e2e.ALLCHAR))
        with open(os.path.join(folder, "sample.txt"), "wb") as f:
            f.write(e2e.sample())
        done = subprocess.run([WINE_RUN, os.path.join(folder, "gb2utf8.exe"), "sample.txt",
                               "out.txt"], cwd=folder, capture_output=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        self.assertEqual(e2e.read_bytes(os.path.join(folder, "OUT.TXT")), e2e.sample_expected())
        # The folder program, with the table beside it and none in the current folder.
        texts = os.path.join(place, "my texts")
        os.mkdir(texts)
        with open(os.path.join(texts, "sample.txt"), "wb") as f:
            f.write(e2e.sample())
        done = subprocess.run([WINE_RUN, os.path.join(folder, "gb2utf8-tree.exe"), "my texts",
                               "converted texts"], cwd=place, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(e2e.read_bytes(os.path.join(place, "converted texts", "sample.txt")),
                         e2e.sample_expected())

    def test_its_papers_are_for_cmd_and_the_readmes_commands_work(self):
        if PACKAGE_DIR is None:
            self.skipTest("no package folder given (--package-dir)")
        [found] = [name for name in os.listdir(PACKAGE_DIR) if name.endswith("-win64.zip")]
        top = found[:-len(".zip")]
        place = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, place)
        with zipfile.ZipFile(os.path.join(PACKAGE_DIR, found)) as package:
            package.extractall(place)
        folder = os.path.join(place, top)
        papers = {name: e2e.read_bytes(os.path.join(folder, name))
                  for name in ("README.txt", "LICENSE.txt")}
        for name, text in papers.items():
            with self.subTest(paper=name):
                self.assertTrue(text.endswith(b"\r\n"))
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), "a line without CR")
        self.assertIn(b"MIT License", papers["LICENSE.txt"])
        readme = papers["README.txt"].decode("ascii")
        for needed in (f"{top}\\gb2utf8.exe", f"{top}\\gb2utf8-tree", "AllChar.txt",
                       "1000:0050", "File not found",
                       "Windows Vista", "LICENSE.txt", "make", "xargs", "Debian"):
            with self.subTest(needed=needed):
                if needed in ("make", "xargs", "Debian"):
                    self.assertNotRegex(readme, rf"\b{needed}\b")  # nothing of the source tree
                else:
                    self.assertIn(needed, readme)
        # The README's own commands, run by cmd.exe from a batch file with the program where
        # the README's example path puts it: the filter form with long, blank-holding names,
        # and a conversion in a folder holding AllChar.txt.
        [filter_form] = [line.strip() for line in readme.splitlines()
                         if line.strip().startswith("gb2utf8 con scrn:")]
        self.assertEqual(filter_form, 'gb2utf8 con scrn: < "long name.txt" > "out.txt"')
        work = os.path.join(place, "texts")
        os.mkdir(work)
        with open(os.path.join(work, "long name.txt"), "wb") as f:
            f.write(e2e.sample())
        wine_folder = "z:" + folder.replace("/", "\\")
        command = filter_form.replace("gb2utf8", wine_folder + "\\gb2utf8", 1)
        with open(os.path.join(work, "run.bat"), "wb") as f:
            f.write(f"copy {wine_folder}\\AllChar.txt .\r\n{command}\r\n".encode())
        done = subprocess.run([WINE_RUN, "cmd", "/c", "run.bat"], cwd=work, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(e2e.read_bytes(os.path.join(work, "out.txt")), e2e.sample_expected())


def take_option(name):
    if name not in sys.argv:
        return None
    at = sys.argv.index(name)
    value = os.path.abspath(sys.argv[at + 1])
    del sys.argv[at:at + 2]
    return value


if __name__ == "__main__":
    LINUX_PROGRAM = take_option("--linux")
    PACKAGE_DIR = take_option("--package-dir")
    e2e.main()
