#!/usr/bin/env python3
"""Memory starvation: the real program under a data-segment limit and, separately, an
address-space limit, in 4 KiB steps from the smallest limit the loader survives up to beyond
the one at which the conversion succeeds. Every run that gets past the loader does its work
exactly or ends with one report and status 255; none dies of a signal, none writes to standard
error."""

import os
import re
import resource
import subprocess
import unittest

import e2e_common as e2e

STEP = 4096
LIMITS = (("data segment", resource.RLIMIT_DATA), ("address space", resource.RLIMIT_AS))
# The C library's allocator as it comes, and with no slack added when the heap grows, so that
# each allocation of the run meets the limit on its own instead of a whole slice at a time.
ALLOCATORS = (("default heap", None), ("heap grown exactly", "glibc.malloc.top_pad=0"))
ENOUGH = 64 << 20  # every run gets past the loader with this much
TOO_LITTLE = 16 << 10  # no run does
# Swept past the first successful conversion, beyond the largest block it asks for (256 KiB,
# for its fast path, which it can do without).
BEYOND = 80 * STEP

# Every message of the program's message table.
MESSAGES = {
    b"Illegal function call", b"Out of memory", b"Out of string space", b"Device timeout",
    b"Device fault", b"Out of paper", b"Bad file name or number", b"File not found",
    b"Bad file mode", b"File already open", b"Device I/O error", b"Disk full",
    b"Input past end of file", b"Bad file name", b"Too many files", b"Device unavailable",
    b"Permission denied", b"Disk not ready", b"Disk-media error", b"Path/File access error",
    b"Path not found", b"Feature removed",
}
STEPS = {e2e.AT_USAGE, e2e.AT_TABLE, e2e.AT_INPUT, e2e.AT_OUTPUT, e2e.AT_CONVERT, e2e.AT_END,
         b"0010"}  # 0010: the start and the command text
ONE_REPORT = re.compile(rb"\r\n(?P<message>[^\r\n]+) in module KRELVAN  at address "
                        rb"1000:(?P<step>[0-9A-F]{4})\r\n")


class Run:
    """One kind of run: its arguments, and what it gives when memory is plentiful (None when
    it always ends with a report)."""

    def __init__(self, name, args, output=None, file_size=None, expected=None):
        self.name = name
        self.args = args
        self.output = output
        self.file_size = file_size
        self.expected = expected


def runs():
    converted = e2e.sample_expected()
    return (
        Run("usage", [], expected=(e2e.USAGE_AND_STOP, None)),
        Run("conversion", ["in.txt", "out.txt"], output="OUT.TXT", expected=(b"", converted)),
        # The disk fills at the last write-out, after the normal end: a second unwinding.
        Run("disk full at the end", ["big.txt", "full.txt"], output="FULL.TXT",
            file_size=len(converted) * 20 // 512 * 512 + 100),
    )


class MemoryStarvation(e2e.ScratchTest):
    def setUp(self):
        super().setUp()
        self.put("IN.TXT", e2e.sample())
        self.put("BIG.TXT", e2e.sample() * 20)

    def start(self, run, kind, limit, tunables):
        env = {name: value for name, value in os.environ.items() if name != "GLIBC_TUNABLES"}
        if tunables is not None:
            env["GLIBC_TUNABLES"] = tunables

        def limit_memory():
            resource.setrlimit(kind, (limit, limit))
            if run.file_size is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (run.file_size, run.file_size))

        if run.output is not None and os.path.exists(self.path(run.output)):
            os.remove(self.path(run.output))
        return subprocess.run([e2e.PROGRAM, *run.args], cwd=self.dir, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              preexec_fn=limit_memory, timeout=60)

    @staticmethod
    def stopped_by_loader(result):
        """The process never reached the program: the loader gave up (status 127, its message
        on standard error), or the system could not even start the image (a signal, nothing
        written)."""
        if result.stdout != b"":
            return False
        return result.returncode == 127 or (result.returncode < 0 and result.stderr == b"")

    def outcome(self, run, result):
        """'done', 'report', or what is wrong with the run."""
        if result.returncode < 0:
            return f"killed by signal {-result.returncode}"
        if result.stderr != b"":
            return f"standard error {result.stderr[:200]!r}"
        if run.expected is not None and result.returncode == 0:
            console, content = run.expected
            if result.stdout != console:
                return f"status 0 with console {result.stdout[:200]!r}"
            if content is not None and self.get(run.output) != content:
                return "status 0 with an output that differs"
            return "done"
        report = ONE_REPORT.fullmatch(result.stdout)
        if result.returncode != 255 or report is None:
            return f"status {result.returncode} with console {result.stdout[:200]!r}"
        if report["message"] not in MESSAGES or report["step"] not in STEPS:
            return f"an unknown report {result.stdout!r}"
        return "report"

    def lowest_past_loader(self, run, kind, tunables):
        """The smallest limit (to a step) at which the run gets past the loader."""
        low, high = TOO_LITTLE, ENOUGH
        self.assertTrue(self.stopped_by_loader(self.start(run, kind, low, tunables)))
        while high - low > STEP:
            middle = (low + high) // 2
            if self.stopped_by_loader(self.start(run, kind, middle, tunables)):
                low = middle
            else:
                high = middle
        return high

    def lowest_success(self, conversion, kind, tunables, start):
        for limit in range(start, ENOUGH, 16 * STEP):
            if self.outcome(conversion, self.start(conversion, kind, limit, tunables)) == "done":
                return limit
        self.fail("the conversion never succeeds")

    def test_every_run_does_its_work_or_reports(self):
        if os.environ.get("GB2UTF8_SANITIZED"):
            probe = self.start(runs()[0], resource.RLIMIT_AS, ENOUGH, None)
            if self.outcome(runs()[0], probe) != "done":
                self.skipTest("the sanitized program cannot start under a memory limit")
        for limit_name, kind in LIMITS:
            for allocator, tunables in ALLOCATORS:
                conversion = runs()[1]
                first = self.lowest_past_loader(conversion, kind, tunables)
                top = self.lowest_success(conversion, kind, tunables, first) + BEYOND
                for run in runs():
                    with self.subTest(limit=limit_name, allocator=allocator, run=run.name):
                        self.sweep(run, kind, tunables, top)

    def sweep(self, run, kind, tunables, top):
        first = self.lowest_past_loader(run, kind, tunables)
        seen = set()
        for limit in range(first - 4 * STEP, top + 1, STEP):
            result = self.start(run, kind, limit, tunables)
            if limit < first and self.stopped_by_loader(result):
                # Just below the boundary it is the loader that gives up (status 127, its
                # message on standard error), not the program that crashes.
                self.assertEqual(result.returncode, 127, f"{run.name} at a limit of {limit}")
                continue
            outcome = self.outcome(run, result)
            self.assertIn(outcome, ("done", "report"), f"{run.name} at a limit of {limit}")
            seen.add(outcome)
        # The sweep went out of starvation where the run can succeed, and through it where
        # the run needs more than the loader does.
        if run.expected is not None:
            self.assertIn("done", seen)
        if run.output is not None:
            self.assertIn("report", seen)


if __name__ == "__main__":
    e2e.main()
