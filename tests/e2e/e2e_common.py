"""Shared pieces of the end-to-end tests of the built gb2utf8.

Every test script is started as

    GB2UTF8=<path of gb2utf8> test_<group>.py [unittest options]

and tests the program GB2UTF8 names: the build's (CTest sets it) or an installed one
(GB2UTF8=/usr/bin/gb2utf8, as the Debian package's autopkgtest does). The character table is
GB2UTF8_TABLE where that is set (the installed /usr/share/gb2utf8/AllChar.txt, say), else the
project's data/AllChar.txt; the samples are the project's examples/.

Each test gets a scratch directory of its own, holding a copy of AllChar.txt (the program looks
for it in the current directory), and the program runs there. Every run checks that nothing went
to standard error and that the scratch directory changed only where the test said it would.
"""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

PROGRAM = ""
ALLCHAR = ""
EXAMPLES = ""

CRLF = b"\r\n"
USAGE_LINES = (
    b"Convent GB2312 Text to UTF-8.",
    b"Usage: xxx infile oufile",
    b"Note: Only a single space is allowed in command line.",
)
PROMPT = b"Press any key to return to system"

# Where each step of the main sequence shows itself in a report (segment 1000).
AT_USAGE = b"0030"
AT_TABLE = b"0050"
AT_INPUT = b"0060"
AT_OUTPUT = b"0070"
AT_CONVERT = b"0080"
AT_END = b"0090"

MESSAGES = {
    5: b"Illegal function call",
    52: b"Bad file name or number",
    53: b"File not found",
    54: b"Bad file mode",
    55: b"File already open",
    57: b"Device I/O error",
    61: b"Disk full",
    64: b"Bad file name",
    67: b"Too many files",
    68: b"Device unavailable",
    70: b"Permission denied",
    75: b"Path/File access error",
    76: b"Path not found",
    80: b"Feature removed",
}


def report(message, offset):
    """An empty line, then the report line of `message` at 1000:`offset`."""
    return CRLF + message + b" in module KRELVAN  at address 1000:" + offset + CRLF


def error_report(number, offset):
    return report(MESSAGES[number], offset)


# The usage text and the stop report after it.
USAGE_AND_STOP = b"".join(line + CRLF for line in USAGE_LINES) + CRLF + report(b"STOP", AT_USAGE)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_all(fd, data):
    """Writes all of `data` to the descriptor `fd`, however many writes it takes."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def sample():
    return read_bytes(os.path.join(EXAMPLES, "sample.txt"))


def sample_expected():
    return read_bytes(os.path.join(EXAMPLES, "sample.expected.txt"))


# A skipped test's exit status, which CTest shows as "Skipped" (SKIP_RETURN_CODE).
SKIP_STATUS = 77

# Around the first difference of two byte strings, this many bytes either side are shown.
CONTEXT = 16


def first_difference(actual, expected):
    """The offset of the first byte where two byte strings differ, or None when they are equal
    (a string that is the start of the other differs at the shorter one's end)."""
    if actual == expected:
        return None
    shorter = min(len(actual), len(expected))
    low, high = 0, shorter
    while low < high:  # the longest common start, by halves: fast on megabytes
        middle = (low + high + 1) // 2
        if actual[:middle] == expected[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def describe_difference(actual, expected):
    """One short paragraph: the lengths, the first differing offset, the bytes around it."""
    at = first_difference(actual, expected)
    start = max(0, at - CONTEXT)
    return (f"{len(actual)} bytes, expected {len(expected)}; first difference at offset {at}:\n"
            f"  got      [{start}:] {bytes(actual[start:at + CONTEXT])!r}\n"
            f"  expected [{start}:] {bytes(expected[start:at + CONTEXT])!r}")


def descendants(pid):
    """The processes below `pid`, deepest last."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in map(int, f.read().split()):
                    found += [child, *descendants(child)]
    except (FileNotFoundError, ProcessLookupError):
        pass
    return found


def kill_tree(process):
    """Kills a process and every process below it (a run behind a shell or unshare), so that
    nothing keeps the pipes of a test that failed open."""
    for pid in [*descendants(process.pid), process.pid]:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    process.wait()


class Run:
    def __init__(self, status, output):
        self.status = status
        self.output = output


class ScratchTest(unittest.TestCase):
    """A test whose runs happen in a fresh scratch directory holding AllChar.txt."""

    maxDiff = 4000

    def setUp(self):
        # Byte strings, and the tuples and lists that hold them, are compared by their first
        # difference: never a diff of megabytes, which takes minutes and says no more.
        self.addTypeEqualityFunc(bytes, self.assert_same_bytes)
        self.addTypeEqualityFunc(bytearray, self.assert_same_bytes)
        self.addTypeEqualityFunc(tuple, self.assert_same_items)
        self.addTypeEqualityFunc(list, self.assert_same_items)
        self.dir = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, self.dir)
        shutil.copyfile(ALLCHAR, self.path("AllChar.txt"))

    def assert_same_bytes(self, actual, expected, msg=None):
        if actual != expected:
            self.fail(self._formatMessage(msg, describe_difference(actual, expected)))

    def assert_same_items(self, actual, expected, msg=None):
        if actual == expected:
            return
        if len(repr(actual)) + len(repr(expected)) < 2000:
            self.assertSequenceEqual(actual, expected, msg)  # short: the usual diff
            return
        if len(actual) != len(expected):
            self.fail(self._formatMessage(msg, f"{len(actual)} items, expected {len(expected)}"))
        for index, (got, wanted) in enumerate(zip(actual, expected)):
            self.assertEqual(got, wanted, self._formatMessage(msg, f"item {index}"))

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def put(self, name, data, mode=None):
        with open(self.path(name), "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def get(self, name):
        return read_bytes(self.path(name))

    def snapshot(self):
        """Every entry below the scratch directory: its kind, permission bits and content."""
        entries = {}
        for top, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                full = os.path.join(top, name)
                relative = os.path.relpath(full, self.dir)
                status = os.lstat(full)
                if stat.S_ISLNK(status.st_mode):
                    entries[relative] = ("link", os.readlink(full))
                elif stat.S_ISDIR(status.st_mode):
                    entries[relative] = ("dir", stat.S_IMODE(status.st_mode))
                else:
                    digest = hashlib.sha256(read_bytes(full)).hexdigest()
                    entries[relative] = ("file", stat.S_IMODE(status.st_mode), status.st_size, digest)
        return entries

    def run_program(self, *args, creates=(), changes=(), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, preexec_fn=None, prefix=(), program=None, during=None,
                    timeout=60):
        """Runs the program with `args` in the scratch directory.

        `creates`: the entries the run must add, no more and no fewer. `changes`: existing entries
        the run may alter; every other entry must stay exactly as it was. Standard error must stay
        empty. `during(process)` is called while the program runs. Returns the exit status and
        what reached standard output (when it went to a pipe or a file of the test's).
        """
        before = self.snapshot()
        # Pipes, not files, catch what the program writes: a file-size limit of the test must
        # not reach them. Threads drain them while the program runs.
        process = subprocess.Popen([*prefix, program or PROGRAM, *args], cwd=self.dir,
                                   stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                   preexec_fn=preexec_fn, restore_signals=True)
        caught = {}
        drains = [threading.Thread(target=lambda key, pipe: caught.update({key: pipe.read()}),
                                   args=(key, pipe))
                  for key, pipe in (("stdout", process.stdout), ("stderr", process.stderr))
                  if pipe is not None]
        for drain in drains:
            drain.start()
        try:
            if during is not None:
                during(process)
            status = process.wait(timeout=timeout)
        finally:
            if process.poll() is None:
                kill_tree(process)
            for drain in drains:
                drain.join()
            for pipe in (process.stdout, process.stderr):
                if pipe is not None:
                    pipe.close()
        self.assertEqual(caught["stderr"], b"", f"standard error of {list(args)!r}")
        output = caught.get("stdout")
        if hasattr(stdout, "fileno") and stat.S_ISREG(os.fstat(stdout.fileno()).st_mode):
            stdout.seek(0)
            output = stdout.read()
        after = self.snapshot()
        self.assertEqual(sorted(set(after) - set(before)), sorted(creates),
                         f"entries created by {list(args)!r}")
        self.assertEqual(sorted(set(before) - set(after)), [], f"entries removed by {list(args)!r}")
        altered = sorted(name for name in before if name in after and before[name] != after[name])
        self.assertEqual([name for name in altered if name not in changes], [],
                         f"entries changed by {list(args)!r}")
        return Run(status, output)

    def assert_error(self, run, number, offset):
        self.assertEqual(run.output, error_report(number, offset))
        self.assertEqual(run.status, 255)


# Ways of running a command as the user nobody, tried in this order.
RUNNERS = (
    ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"],
    ["runuser", "-u", "nobody", "--"],
)


class UnprivilegedTest(ScratchTest):
    """A test whose runs are made as the user nobody, in a scratch directory everyone may
    write. Skipped where that cannot be done."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run the program as the user nobody")
        cls.runner = None
        for runner in RUNNERS:
            if shutil.which(runner[0]) is None:
                continue
            probe = subprocess.run([*runner, "test", "-x", tempfile.gettempdir()],
                                   capture_output=True)
            if probe.returncode == 0 and probe.stderr == b"":
                cls.runner = runner
                break
        if cls.runner is None:
            raise unittest.SkipTest("neither setpriv nor runuser can run a command as nobody "
                                    f"with {tempfile.gettempdir()} reachable")
        # The program itself may sit where nobody cannot reach it: run a copy.
        place = tempfile.mkdtemp(prefix="")
        cls.addClassCleanup(shutil.rmtree, place)
        os.chmod(place, 0o755)
        cls.program = os.path.join(place, "gb2utf8")
        shutil.copyfile(PROGRAM, cls.program)
        os.chmod(cls.program, 0o755)

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o777)
        os.chmod(self.path("AllChar.txt"), 0o644)

    def run_as_nobody(self, *args, **options):
        return self.run_program(*args, prefix=self.runner, program=self.program, **options)


def main():
    global PROGRAM, ALLCHAR, EXAMPLES
    program = os.environ.get("GB2UTF8", "")
    if not program:
        sys.exit(f"usage: GB2UTF8=<gb2utf8> [GB2UTF8_TABLE=<AllChar.txt>] {sys.argv[0]} "
                 "[unittest options]")
    project = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    table = os.environ.get("GB2UTF8_TABLE") or os.path.join(project, "data", "AllChar.txt")
    PROGRAM, ALLCHAR = os.path.abspath(program), os.path.abspath(table)
    EXAMPLES = os.path.join(project, "examples")
    result = unittest.main(module="__main__", argv=sys.argv, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print(f"skipped here ({len(result.skipped)}):", file=sys.stderr)
        for test, reason in result.skipped:
            print(f"  {test.id()}: {reason}", file=sys.stderr)
        # Whole tests skipped (not one of their subtests), and classes skipped before any of
        # their tests ran.
        whole = [test for test, _ in result.skipped
                 if not hasattr(test, "test_case") and isinstance(test, unittest.TestCase)]
        if len(whole) == result.testsRun:
            sys.exit(SKIP_STATUS)
