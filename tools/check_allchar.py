#!/usr/bin/env python3
"""Checks of the character table data/AllChar.txt and of the make-allchar tool that writes it.

Each check is one sub-command, run by CTest as its own test:

  regenerate         the tool, run again, reproduces the committed table byte for byte
  gb2312             the committed table agrees with the system's GB2312 decoding
  other-charset      with another charset, undecodable positions give empty lines
  unknown-charset    an unknown charset is an error and touches no file
  too-long           a character longer than 3 bytes is an error and touches no file
  usage              bad arguments give the usage text and exit status 2
  dev-full           a full device is detected, on standard output and with -o
  missing-dir        -o into a directory that does not exist is an error
  replace            -o replaces a file whole, keeps its mode, follows symbolic links
  interrupted-write  a write that fails half-way leaves the old file as it was

Exit status 0 when the check passes, 1 when it fails, 77 when it cannot run here.
"""

import argparse
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys

FIRST = 0xA1
ROW = 94
POSITIONS = ROW * ROW
CELL_WIDTH = 3
CRLF = b"\r\n"
SKIP = 77

# Positions where the table deliberately differs from the system's GB2312 decoding, and the
# character it holds there: the middle dot and the em dash.
GB2312_EXCEPTIONS = {
    (0xA1, 0xA4): "\u00b7",
    (0xA1, 0xAA): "\u2014",
}


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def pair_of(k):
    return FIRST + k // ROW, FIRST + k % ROW


def name_of(k):
    lead, trail = pair_of(k)
    return f"{lead:02X}{trail:02X}"


def split_table(data, max_width, min_width):
    """Splits the bytes of a table file into its lines, checking the line structure."""
    expect(data.endswith(CRLF), "the table does not end with CR LF")
    lines = data[: -len(CRLF)].split(CRLF)
    expect(len(lines) == POSITIONS, f"the table has {len(lines)} lines, not {POSITIONS}")
    for k, line in enumerate(lines):
        where = f"line {k} ({name_of(k)})"
        expect(b"\r" not in line, f"{where}: a CR that is not followed by LF")
        expect(b"\n" not in line, f"{where}: an LF that does not follow a CR")
        expect(
            min_width <= len(line) <= max_width,
            f"{where}: {len(line)} bytes, not {min_width}..{max_width}",
        )
        expect(b"\x00" not in line and b"\x1a" not in line, f"{where}: a NUL or 0x1A byte")
        expect(not line.endswith(b" "), f"{where}: a trailing blank, which is lost on loading")
    return lines


def system_decoding(charset):
    """Decodes every position with the iconv command; None where the charset has no character.

    All pairs go through one iconv run, each on a line of its own; iconv -c leaves out what it
    cannot convert, so an undecodable pair gives an empty line. LF cannot be part of a
    two-byte code, so the lines stay aligned with the positions, which the count confirms.
    """
    text = b"".join(bytes(pair_of(k)) + b"\n" for k in range(POSITIONS))
    run = subprocess.run(
        ["iconv", "-c", "-f", charset, "-t", "UTF-8"], input=text, capture_output=True
    )
    expect(run.returncode in (0, 1), f"iconv -f {charset} failed: {run.stderr.decode()}")
    lines = run.stdout.split(b"\n")
    expect(lines[-1] == b"", "iconv output does not end with a line end")
    lines = lines[:-1]
    expect(len(lines) == POSITIONS, f"iconv gave {len(lines)} lines, not {POSITIONS}")
    return [line if line else None for line in lines]


def run_tool(tool, *args, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run(
        [tool, *args], stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn
    )


def expect_failure(run, status, what):
    stderr = run.stderr.decode(errors="replace")
    expect(run.returncode == status, f"{what}: exit status {run.returncode}, not {status}")
    expect(stderr.strip() != "", f"{what}: no message on standard error")
    if run.stdout is not None:
        expect(run.stdout == b"", f"{what}: something on standard output")
    return stderr


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def expect_only(directory, names, what):
    found = sorted(os.listdir(directory))
    expect(found == sorted(names), f"{what}: the directory holds {found}, not {sorted(names)}")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- the checks ---


def check_regenerate(args):
    expected = read(args.table)
    out = os.path.join(fresh_dir(args.workdir), "AllChar.txt")
    run = run_tool(args.tool, "-o", out)
    expect(run.returncode == 0, f"the tool failed: {run.stderr.decode(errors='replace')}")
    expect(run.stderr == b"", f"the tool wrote to standard error: {run.stderr!r}")
    made = read(out)
    if made != expected:
        old = expected.split(CRLF)
        new = made.split(CRLF)
        differ = [k for k in range(min(len(old), len(new), POSITIONS)) if old[k] != new[k]]
        shown = ", ".join(f"{name_of(k)}: {old[k].hex()} -> {new[k].hex()}" for k in differ[:10])
        raise CheckFailed(
            f"the regenerated table differs from {args.table} "
            f"({len(expected)} -> {len(made)} bytes, {len(differ)} positions differ: {shown}); "
            "the system's GB18030 conversion has other mappings than those the table was made with"
        )
    piped = run_tool(args.tool)
    expect(piped.returncode == 0, "the tool failed writing to standard output")
    expect(piped.stdout == made, "standard output and -o give different tables")


def check_gb2312(args):
    lines = split_table(read(args.table), CELL_WIDTH, 1)
    for k, line in enumerate(lines):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            raise CheckFailed(f"line {k} ({name_of(k)}) is not UTF-8: {line.hex()}") from None
        expect(len(text) == 1, f"line {k} ({name_of(k)}) holds {len(text)} characters, not 1")

    system = system_decoding("GB2312")
    for (lead, trail), char in GB2312_EXCEPTIONS.items():
        k = (lead - FIRST) * ROW + (trail - FIRST)
        expect(system[k] is not None, f"the system's GB2312 has no character at {name_of(k)}")
        expect(
            lines[k] == char.encode("utf-8"),
            f"{name_of(k)} holds {lines[k].hex()}, not U+{ord(char):04X}",
        )
    exceptions = {(lead - FIRST) * ROW + (trail - FIRST) for lead, trail in GB2312_EXCEPTIONS}
    mismatches = [
        f"{name_of(k)}: table {lines[k].hex()}, GB2312 {system[k].hex()}"
        for k in range(POSITIONS)
        if system[k] is not None and k not in exceptions and lines[k] != system[k]
    ]
    expect(not mismatches, "the table differs from GB2312 at " + "; ".join(mismatches[:20]))


def check_other_charset(args):
    charset = "GB2312"
    system = system_decoding(charset)
    expect(None in system, f"{charset} decodes every position, so no empty line is exercised")
    out = os.path.join(fresh_dir(args.workdir), "table.txt")
    run = run_tool(args.tool, "-o", out, charset)
    expect(run.returncode == 0, f"the tool failed: {run.stderr.decode(errors='replace')}")
    lines = split_table(read(out), CELL_WIDTH, 0)
    for k in range(POSITIONS):
        want = system[k] if system[k] is not None else b""
        expect(
            lines[k] == want,
            f"{name_of(k)}: the tool wrote {lines[k].hex() or 'nothing'}, "
            f"iconv gives {want.hex() or 'nothing'}",
        )


def expect_file_untouched(tool, workdir, tool_args, status, what):
    """Runs the tool with -o over an existing file and over a new one; neither may change."""
    existing = os.path.join(workdir, "existing.txt")
    write(existing, b"old content\r\n")
    stderr = expect_failure(run_tool(tool, "-o", existing, *tool_args), status, what)
    expect(read(existing) == b"old content\r\n", f"{what}: the existing file was changed")
    new = os.path.join(workdir, "new.txt")
    expect_failure(run_tool(tool, "-o", new, *tool_args), status, what)
    expect_only(workdir, ["existing.txt"], what)
    return stderr


def check_unknown_charset(args):
    workdir = fresh_dir(args.workdir)
    charset = "NO-SUCH-CHARSET-X9"
    stderr = expect_failure(run_tool(args.tool, charset), 1, "unknown charset")
    expect(charset in stderr, f"the message does not name the charset: {stderr!r}")
    expect_file_untouched(args.tool, workdir, [charset], 1, "unknown charset with -o")


def check_too_long(args):
    # In a one-byte charset the pair A1 A1 is two characters, 4 bytes of UTF-8.
    workdir = fresh_dir(args.workdir)
    stderr = expect_failure(run_tool(args.tool, "ISO-8859-1"), 1, "too long")
    expect("A1A1" in stderr, f"the message does not name the position A1A1: {stderr!r}")
    expect_file_untouched(args.tool, workdir, ["ISO-8859-1"], 1, "too long with -o")


def check_usage(args):
    workdir = fresh_dir(args.workdir)
    out = os.path.join(workdir, "out.txt")
    bad = [
        ["-x"],
        ["--output", out],
        ["-o"],
        ["-o", ""],
        [""],
        ["GB18030", "GBK"],
        ["-o", out, "-o", out],
    ]
    for argv in bad:
        what = f"arguments {argv}"
        stderr = expect_failure(run_tool(args.tool, *argv), 2, what)
        expect("usage:" in stderr, f"{what}: no usage text on standard error: {stderr!r}")
        expect_only(workdir, [], what)
    run = run_tool(args.tool, "--help")
    expect(run.returncode == 0, f"--help: exit status {run.returncode}")
    expect(b"usage:" in run.stdout, "--help: no usage text on standard output")
    # "--" ends the options, so a name after it is a charset even when it looks like one.
    run = run_tool(args.tool, "--", "-o")
    expect(run.returncode == 1, f"'-- -o': exit status {run.returncode}, not 1")


def check_dev_full(args):
    device = "/dev/full"
    if not os.path.exists(device):
        print(f"{device} is missing here", file=sys.stderr)
        return SKIP
    with open(device, "wb") as full:
        expect_failure(run_tool(args.tool, stdout=full), 1, "standard output on /dev/full")
    expect_failure(run_tool(args.tool, "-o", device), 1, "-o /dev/full")
    expect(stat.S_ISCHR(os.stat(device).st_mode), "-o /dev/full replaced the device")
    return 0


def check_missing_dir(args):
    workdir = fresh_dir(args.workdir)
    out = os.path.join(workdir, "no-such-dir", "AllChar.txt")
    stderr = expect_failure(run_tool(args.tool, "-o", out), 1, "-o into a missing directory")
    expect("no-such-dir" in stderr, f"the message does not name the path: {stderr!r}")
    expect_only(workdir, [], "-o into a missing directory")


def check_replace(args):
    workdir = fresh_dir(args.workdir)
    table = read(args.table)
    target = os.path.join(workdir, "target.txt")
    link = os.path.join(workdir, "link.txt")
    write(target, b"old content\r\n")
    os.chmod(target, 0o640)
    os.symlink("target.txt", link)
    run = run_tool(args.tool, "-o", link)
    expect(run.returncode == 0, f"the tool failed: {run.stderr.decode(errors='replace')}")
    expect(os.path.islink(link), "the symbolic link was replaced by a file")
    expect(read(target) == table, "the file behind the link does not hold the table")
    mode = stat.S_IMODE(os.stat(target).st_mode)
    expect(mode == 0o640, f"the file's mode became {mode:o}, not 640")
    expect_only(workdir, ["link.txt", "target.txt"], "replacing through a link")

    fresh = os.path.join(workdir, "fresh.txt")
    old_mask = os.umask(0o027)
    try:
        run = run_tool(args.tool, "-o", fresh)
    finally:
        os.umask(old_mask)
    expect(run.returncode == 0, f"the tool failed: {run.stderr.decode(errors='replace')}")
    mode = stat.S_IMODE(os.stat(fresh).st_mode)
    expect(mode == 0o640, f"a new file got mode {mode:o}, not 640 under umask 027")


def check_interrupted_write(args):
    # A file size limit below the table's size makes the write fail part of the way through.
    workdir = fresh_dir(args.workdir)
    target = os.path.join(workdir, "AllChar.txt")
    write(target, b"old content\r\n")
    limit = len(read(args.table)) // 2

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    run = run_tool(args.tool, "-o", target, preexec_fn=limit_file_size)
    expect_failure(run, 1, "a write cut off by the file size limit")
    expect(read(target) == b"old content\r\n", "the old file was changed")
    expect_only(workdir, ["AllChar.txt"], "a write cut off by the file size limit")


CHECKS = {
    "regenerate": check_regenerate,
    "gb2312": check_gb2312,
    "other-charset": check_other_charset,
    "unknown-charset": check_unknown_charset,
    "too-long": check_too_long,
    "usage": check_usage,
    "dev-full": check_dev_full,
    "missing-dir": check_missing_dir,
    "replace": check_replace,
    "interrupted-write": check_interrupted_write,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("check", choices=CHECKS)
    parser.add_argument("--tool", help="path of the make-allchar executable")
    parser.add_argument("--table", help="path of the committed AllChar.txt")
    parser.add_argument("--workdir", help="scratch directory, emptied first")
    args = parser.parse_args()
    try:
        status = CHECKS[args.check](args) or 0
    except CheckFailed as failure:
        print(f"FAIL {args.check}: {failure}", file=sys.stderr)
        return 1
    if status == 0:
        print(f"ok {args.check}")
    return status


if __name__ == "__main__":
    sys.exit(main())
