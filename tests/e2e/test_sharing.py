#!/usr/bin/env python3
"""The output file beside other programs, on the real program: the same-file check holds for
what was opened (also against another program swapping a link in, and for standard input),
one writer at a time, and the kernel's rules for shared directories as a shell redirect
meets them."""

import contextlib
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_common as e2e

PRECIOUS = b"precious, not to be touched\n"


def wait_until(condition, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting until {what}")
        time.sleep(0.005)


def holds_open(pid, path):
    """Whether the process has `path` open."""
    target = os.path.realpath(path)
    try:
        return any(os.path.realpath(os.path.join(f"/proc/{pid}/fd", fd)) == target
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return False


class SameFile(e2e.ScratchTest):
    def test_standard_input_that_is_the_output_file(self):
        self.put("OUT.TXT", e2e.sample())
        for typed in ("out.txt", "OUT.TXT", "./out.txt"):
            with self.subTest(output=typed), open(self.path("OUT.TXT"), "rb") as source:
                run = self.run_program("con", typed, stdin=source)
                self.assert_error(run, 55, e2e.AT_OUTPUT)
                self.assertEqual(self.get("OUT.TXT"), e2e.sample())

    def run_on_streams(self, args, stdin=None, stdout=None):
        """Runs the program with standard input and output opened on F.TXT as the shell's
        `<`, `1<>` or `>>` opens it (None: a pipe); gives its status and its standard error."""
        modes = {"<": "rb", "1<>": "r+b", ">>": "ab"}
        with contextlib.ExitStack() as streams:
            def stream(how):
                if how is None:
                    return subprocess.PIPE
                return streams.enter_context(open(self.path("F.TXT"), modes[how]))
            run = subprocess.run([e2e.PROGRAM, *args], cwd=self.dir, stdin=stream(stdin),
                                 stdout=stream(stdout), stderr=subprocess.PIPE, timeout=60)
        return run.returncode, run.stderr

    def test_console_output_that_is_the_input_file_is_refused_before_any_byte(self):
        # The console words and CON write to standard output; where that is the input, the run
        # stops before it writes a byte, and its report goes to standard error, not into the
        # file. (Converted into itself, the input would grow until the disk is full.)
        self.put("F.TXT", e2e.sample())
        cases = (
            (("f.txt", "scrn:"), None, "1<>"),
            (("f.txt", "scrn:"), None, ">>"),
            (("f.txt", "cons:"), None, ">>"),
            (("f.txt", "con"), None, ">>"),
            (("f.txt", "con"), None, "1<>"),
            (("con", "scrn:"), "<", "1<>"),
            (("con", "cons:"), "<", ">>"),
        )
        for args, stdin, stdout in cases:
            with self.subTest(args=args, stdin=stdin, stdout=stdout):
                self.assertEqual(self.run_on_streams(args, stdin, stdout),
                                 (255, e2e.error_report(55, e2e.AT_OUTPUT)))
                self.assertEqual(self.get("F.TXT"), e2e.sample())
                self.assertEqual(sorted(os.listdir(self.dir)), ["AllChar.txt", "F.TXT"])

    def test_console_output_that_is_another_file_is_written(self):
        self.put("F.TXT", b"")
        self.put("IN.TXT", e2e.sample())
        for output in ("scrn:", "cons:", "con"):
            with self.subTest(output=output):
                self.assertEqual(self.run_on_streams(("in.txt", output), None, "1<>"), (0, b""))
                self.assertEqual(self.get("F.TXT"), e2e.sample_expected())

    def test_a_link_swapped_in_at_the_output_never_gets_the_input_written(self):
        # Another program keeps putting a link to the input under the output's name and taking
        # it away again, while runs convert the input to that name.
        self.put("IN.TXT", e2e.sample() * 50)
        # In a process group of its own, so that ending it ends the ln or rm it is running too,
        # before the scratch directory is removed.
        swapper = subprocess.Popen(
            ["sh", "-c", "while :; do ln -s IN.TXT OUT.TXT 2>/dev/null; rm -f OUT.TXT; done"],
            cwd=self.dir, start_new_session=True)
        def end_swapper():
            os.killpg(swapper.pid, signal.SIGKILL)
            swapper.wait()
            for _ in range(500):  # until the group's last ln or rm has gone too
                try:
                    os.killpg(swapper.pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.01)
        self.addCleanup(end_swapper)
        outcomes = {}
        for _ in range(300):
            run = subprocess.run([e2e.PROGRAM, "in.txt", "out.txt"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            self.assertEqual(run.stderr, b"")
            self.assertEqual(self.get("IN.TXT"), e2e.sample() * 50, "the input was written")
            if run.returncode == 0:
                self.assertEqual(run.stdout, b"")
            else:
                self.assertEqual((run.returncode, run.stdout),
                                 (255, e2e.error_report(55, e2e.AT_OUTPUT)))
            outcomes[run.returncode] = outcomes.get(run.returncode, 0) + 1
        self.assertIn(0, outcomes, "no run converted")


# Runs a command with fresh tmpfs mounts on two directories: the input copied to IN.TXT on the
# first, the old output (none when empty) put in OUT.TXT on the second, standard input and
# output (1: those two files; 0: left as they are) redirected. The two files must then be one
# inode number on two devices (else 121); OUT.TXT is copied out to the third directory.
# Arguments: the two mount points, that directory, the input, the old output, stdin, stdout;
# then the command.
ON_TWO_TMPFS = r'''
first=$1 second=$2 keep=$3 input=$4 old=$5 stdin=$6 stdout=$7
shift 7
for disk in "$first" "$second"; do
    mount -t tmpfs -o size=1m tmpfs "$disk" || exit 120
    mountpoint -q "$disk" && [ "$(stat -f -c %T "$disk")" = tmpfs ] || exit 120
done
cp "$input" "$first/IN.TXT"
[ -n "$old" ] && printf %s "$old" > "$second/OUT.TXT"
in=/dev/stdin
[ "$stdin" = 1 ] && in="$first/IN.TXT"
if [ "$stdout" = 1 ]; then "$@" < "$in" > "$second/OUT.TXT"; else "$@" < "$in"; fi
status=$?
[ "$(stat -c %i "$first/IN.TXT")" = "$(stat -c %i "$second/OUT.TXT")" ] &&
    [ "$(stat -c %d "$first/IN.TXT")" != "$(stat -c %d "$second/OUT.TXT")" ] || exit 121
cp "$second/OUT.TXT" "$keep/"
exit $status
'''


class TwoFileSystems(e2e.ScratchTest):
    """Files on two file systems are two files, though their inode numbers be equal: a file is
    its device and its inode together. Two fresh tmpfs mounts (in a private mount namespace)
    number their first files alike."""

    def test_files_of_one_inode_number_on_two_devices_are_two_files(self):
        namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
        if shutil.which("unshare") is None:
            self.skipTest("no unshare: no tmpfs can be mounted in a namespace")
        kept = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, kept)
        probe = subprocess.run([*namespace, "mount", "-t", "tmpfs", "tmpfs", kept],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"{' '.join(namespace)} cannot mount a tmpfs here: "
                          f"{probe.stderr.decode(errors='replace').strip()}")
        os.mkdir(self.path("a"))
        os.mkdir(self.path("b"))
        source = os.path.join(kept, "source")
        with open(source, "wb") as f:
            f.write(e2e.sample())
        # (arguments, an old output, standard input from the input, standard output into the
        # output)
        cases = (
            (("a\\in.txt", "b\\out.txt"), "", False, False),
            (("a\\in.txt", "b\\out.txt"), "old output", False, False),
            (("con", "b\\out.txt"), "old output", True, False),
            (("a\\in.txt", "scrn:"), "", False, True),
            (("a\\in.txt", "con"), "", False, True),
            (("con", "cons:"), "", True, True),
        )
        for args, old, stdin, stdout in cases:
            with self.subTest(args=args, old=old, stdin=stdin, stdout=stdout):
                if os.path.exists(os.path.join(kept, "OUT.TXT")):
                    os.remove(os.path.join(kept, "OUT.TXT"))
                run = self.run_program(
                    *args, prefix=[*namespace, "sh", "-c", ON_TWO_TMPFS, "sh", self.path("a"),
                                   self.path("b"), kept, source, old, str(int(stdin)),
                                   str(int(stdout))])
                self.assertNotIn(run.status, (120, 121),
                                 "no tmpfs mounted (120), or the two files got different inode "
                                 "numbers (121)")
                self.assertEqual((run.status, run.output), (0, b""))
                self.assertEqual(e2e.read_bytes(os.path.join(kept, "OUT.TXT")),
                                 e2e.sample_expected())


class OneWriter(e2e.ScratchTest):
    """A run holds its output exclusively and its input shared while it has them open."""

    def start_held(self, *args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL):
        """Starts a run that waits for its standard input once it has opened its files."""
        process = subprocess.Popen([e2e.PROGRAM, *args], cwd=self.dir, stdin=stdin,
                                   stdout=stdout, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def finish(self, process, data=b""):
        out, err = process.communicate(data, timeout=60)
        self.assertEqual(err, b"")
        return process.returncode

    def test_a_second_writer_is_refused_and_changes_nothing(self):
        self.put("SMALL.TXT", b"small")
        for existing in (None, PRECIOUS):
            with self.subTest(existing=existing):
                if existing is not None:
                    self.put("OUT.TXT", existing)
                first = self.start_held("con", "out.txt")
                wait_until(lambda: holds_open(first.pid, self.path("OUT.TXT")),
                           "the first run has opened its output")
                before = self.get("OUT.TXT")
                run = self.run_program("small.txt", "out.txt", changes=["OUT.TXT"])
                self.assert_error(run, 70, e2e.AT_OUTPUT)
                self.assertEqual(self.get("OUT.TXT"), before)
                # Nor may it be read while it is written.
                run = self.run_program("out.txt", "other.txt", changes=["OUT.TXT"])
                self.assert_error(run, 70, e2e.AT_INPUT)
                self.assertEqual(self.finish(first, e2e.sample() * 100), 0)
                self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected() * 100)
                os.remove(self.path("OUT.TXT"))

    def plain_run(self, *args):
        run = subprocess.run([e2e.PROGRAM, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        self.assertEqual(run.stderr, b"")
        return e2e.Run(run.returncode, run.stdout)

    def test_the_input_of_a_run_cannot_be_written_while_it_reads(self):
        # The first run's output is a FIFO that is not read yet: the run waits there, with its
        # input open. (A FIFO named as the output blocks as it does for any writer.)
        self.put("IN.TXT", e2e.sample() * 1000)
        os.mkfifo(self.path("FIFO"))
        reader = os.open(self.path("FIFO"), os.O_RDONLY | os.O_NONBLOCK)
        try:
            first = self.start_held("in.txt", "fifo", stdin=subprocess.DEVNULL)
            wait_until(lambda: holds_open(first.pid, self.path("FIFO")),
                       "the first run has opened its output")
            self.put("SMALL.TXT", b"small")
            self.assert_error(self.plain_run("small.txt", "in.txt"), 70, e2e.AT_OUTPUT)
            self.assertEqual(self.get("IN.TXT"), e2e.sample() * 1000)
            # Another reader is welcome.
            run = self.plain_run("in.txt", "copy.txt")
            self.assertEqual((run.status, run.output), (0, b""))
            self.assertEqual(self.get("COPY.TXT"), e2e.sample_expected() * 1000)
            os.set_blocking(reader, True)
            received = b""
            while True:
                piece = os.read(reader, 65536)
                if not piece:
                    break
                received += piece
            self.assertEqual(self.finish(first), 0)
            self.assertEqual(received, e2e.sample_expected() * 1000)
        finally:
            os.close(reader)

    def test_two_runs_at_once_leave_one_whole_output(self):
        self.put("BIG.TXT", e2e.sample() * 20000)
        self.put("SMALL.TXT", e2e.sample())
        outputs = {"big.txt": e2e.sample_expected() * 20000, "small.txt": e2e.sample_expected()}
        for _ in range(10):
            runs = [subprocess.Popen([e2e.PROGRAM, name, "out.txt"], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE) for name in outputs]
            results = [(r.communicate(timeout=60), r.returncode) for r in runs]
            written = self.get("OUT.TXT")
            if written not in outputs.values():  # named by its first differences, not dumped
                self.fail("pieces of both runs: " + "; ".join(
                    f"as {name}'s: {e2e.describe_difference(written, output)}"
                    for name, output in outputs.items()))
            for ((out, err), status), name in zip(results, outputs):
                self.assertEqual(err, b"")
                if status != 0:
                    self.assertEqual((status, out), (255, e2e.error_report(70, e2e.AT_OUTPUT)))
                    self.assertTrue(written != outputs[name], f"the refused {name}'s output")
            os.remove(self.path("OUT.TXT"))


def run_as(uid, command, **options):
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                           *command], **options)


# Host-wide settings are changed by one test at a time, whichever test run it belongs to: the
# lock is held from the change to its restore. The value found is kept in SETTINGS_SAVED until
# it is given back, so that a holder killed meanwhile has it given back by the next one.
SETTINGS_LOCK = "/run/gb2utf8-tests.sysctl.lock"
SETTINGS_SAVED = "/run/gb2utf8-tests.sysctl.saved"


def set_setting(name, value):
    with open("/proc/sys/" + name.replace(".", "/"), "w") as f:
        f.write(str(value))


@contextlib.contextmanager
def sysctl(name, value):
    """`name` (as under /proc/sys) set to `value` for the block, then given back, also when
    the block fails; held by this process alone meanwhile."""
    with open(SETTINGS_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(SETTINGS_SAVED):  # left by a holder that was killed
            with open(SETTINGS_SAVED) as f:
                stale_name, stale_value = f.read().split()
            set_setting(stale_name, stale_value)
            os.remove(SETTINGS_SAVED)
        with open("/proc/sys/" + name.replace(".", "/")) as f:
            before = f.read().strip()
        with open(SETTINGS_SAVED + ".new", "w") as f:
            f.write(f"{name} {before}\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(SETTINGS_SAVED + ".new", SETTINGS_SAVED)
        set_setting(name, value)
        try:
            yield
        finally:
            set_setting(name, before)
            os.remove(SETTINGS_SAVED)


class SharedDirectory(e2e.ScratchTest):
    """A sticky directory everyone may write, as /tmp, and two users: the kernel's rules for
    such directories hold for the program as for a shell redirect."""

    ME = 65534  # nobody
    THEY = 65533

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to act as two users and to set fs.protected_*")
        if shutil.which("setpriv") is None:
            raise unittest.SkipTest("needs setpriv to act as two users")
        for name in ("fs/protected_regular", "fs/protected_symlinks"):
            if not os.access("/proc/sys/" + name, os.W_OK):
                raise unittest.SkipTest(f"/proc/sys/{name} cannot be set here")
        place = tempfile.mkdtemp(prefix="")
        cls.addClassCleanup(shutil.rmtree, place)
        os.chmod(place, 0o755)
        cls.program = os.path.join(place, "gb2utf8")
        shutil.copyfile(e2e.PROGRAM, cls.program)
        os.chmod(cls.program, 0o755)

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o1777)
        os.chmod(self.path("AllChar.txt"), 0o644)
        self.put("IN.TXT", e2e.sample(), mode=0o644)

    def their(self, shell):
        run_as(self.THEY, ["sh", "-c", "umask 0; " + shell], cwd=self.dir, check=True)

    def run_as_me(self, *args, **options):
        return self.run_program(*args, prefix=["setpriv", f"--reuid={self.ME}",
                                               f"--regid={self.ME}", "--clear-groups"],
                                program=self.program, **options)

    def test_a_setting_left_by_a_killed_test_is_given_back_by_the_next(self):
        path = "/proc/sys/fs/protected_regular"
        with open(path) as f:
            before = f.read().strip()
        changed = "1" if before != "1" else "2"
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, time; sys.path.insert(0, sys.argv[1]); "
             "import test_sharing; held = test_sharing.sysctl('fs.protected_regular', sys.argv[2]); "
             "held.__enter__(); print('set', flush=True); time.sleep(60)",
             os.path.dirname(os.path.abspath(__file__)), changed],
            stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"set\n")
        holder.stdout.close()
        with open(path) as f:
            self.assertEqual(f.read().strip(), changed)
        holder.kill()
        holder.wait()
        with sysctl("fs.protected_regular", changed):
            pass
        with open(path) as f:
            self.assertEqual(f.read().strip(), before)
        self.assertFalse(os.path.exists(SETTINGS_SAVED))

    def test_another_users_file_is_refused_as_a_redirect_is(self):
        self.their("printf 'their file' > OUT.TXT")
        with sysctl("fs.protected_regular", 2):
            shell = run_as(self.ME, ["sh", "-c", "echo x > OUT.TXT"], cwd=self.dir,
                           capture_output=True)
            self.assertNotEqual(shell.returncode, 0, "the shell's redirect was let through")
            run = self.run_as_me("in.txt", "out.txt")
            self.assert_error(run, 75, e2e.AT_OUTPUT)
            self.assertEqual(self.get("OUT.TXT"), b"their file")
        with sysctl("fs.protected_regular", 0):
            run = self.run_as_me("in.txt", "out.txt", changes=["OUT.TXT"])
            self.assertEqual((run.status, run.output), (0, b""))
            self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected())

    def test_another_users_link_is_not_followed_but_ones_own_is(self):
        self.their("printf 'their file' > THEIRS; ln -s THEIRS OUT.TXT")
        with sysctl("fs.protected_symlinks", 1):
            run = self.run_as_me("in.txt", "out.txt")
            self.assert_error(run, 75, e2e.AT_OUTPUT)
            self.assertEqual(self.get("THEIRS"), b"their file")
            run_as(self.ME, ["sh", "-c", "umask 022; : > MINE; ln -s MINE LINK"], cwd=self.dir,
                   check=True)
            run = self.run_as_me("in.txt", "link", changes=["MINE"], creates=[])
            self.assertEqual((run.status, run.output), (0, b""))
            self.assertEqual(self.get("MINE"), e2e.sample_expected())


if __name__ == "__main__":
    e2e.main()
