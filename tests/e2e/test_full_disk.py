#!/usr/bin/env python3
"""A real disk that fills: a small tmpfs mounted in a mount namespace of the run's own (and,
as root, a nearly full ext2 image on a loop device).

The input and AllChar.txt stay in the scratch directory; the output (or the file behind
standard output) lies on the tmpfs, which vanishes with the namespace, so the run's files are
copied out of it before the namespace ends. How many bytes a file can get on a tmpfs of a given
size is measured once with dd, in the same kind of mount, and every expectation is drawn from
that measurement.
"""

import errno
import fcntl
import os
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import e2e_common as e2e

# Runs a command with a fresh tmpfs of the given size mounted on the given directory.
# Arguments: mount point, size, where to copy the tmpfs's files afterwards, how many 512-byte
# blocks of old output to put there first, the name of a file on the tmpfs to take standard
# output (empty: standard output stays the caller's), a FIFO (empty: none) whose first line
# makes a filler in the same namespace take the rest of the tmpfs, in a file FILLER, and then
# write dd's status to the FIFO's name with ".done" added; then the command.
ON_TMPFS = r'''
disk=$1 size=$2 keep=$3 old=$4 console=$5 fill=$6
shift 6
mount -t tmpfs -o "size=$size" tmpfs "$disk" || exit 120
mountpoint -q "$disk" && [ "$(stat -f -c %T "$disk")" = tmpfs ] || exit 120  # no other disk
if [ "$old" != 0 ]; then
    dd if=/dev/zero of="$disk/OUT.TXT" bs=512 count="$old" status=none 2>/dev/null
fi
if [ -n "$fill" ]; then
    (read -r _ < "$fill"
     dd if=/dev/zero of="$disk/FILLER" bs=512 status=none 2>/dev/null
     echo $? > "$fill.done") &
    filler=$!
fi
if [ -n "$console" ]; then "$@" > "$disk/$console"; else "$@"; fi
status=$?
[ -n "$fill" ] && kill "$filler" 2>/dev/null
for file in "$disk"/*; do
    [ -e "$file" ] && cp "$file" "$keep"/
done
exit $status
'''

# Fills a fresh tmpfs with one file in 512-byte writes and prints how long the file became.
PROBE = r'''
mount -t tmpfs -o "size=$2" tmpfs "$1" || exit 120
mountpoint -q "$1" && [ "$(stat -f -c %T "$1")" = tmpfs ] || exit 120  # no other disk
dd if=/dev/zero of="$1/PROBE" bs=512 status=none 2>/dev/null
stat -c %s "$1/PROBE"
'''

# A private mount namespace: as root directly, otherwise inside a user namespace of our own.
NAMESPACE = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]

SMALL = "16k"  # four pages
LARGE = "4096k"  # room enough that output can be held back before it reaches the disk

BLOCK = 512


def text_of_length(length):
    """An input whose conversion is `length` bytes long: copies of the sample, then ASCII."""
    expected_sample = e2e.sample_expected()
    copies, rest = divmod(length, len(expected_sample))
    pad = (b"0123456789 padding\r\n" * (rest // 20 + 1))[:rest]
    return e2e.sample() * copies + pad, expected_sample * copies + pad


class TmpfsTest(e2e.ScratchTest):
    capacities = {}

    @classmethod
    def setUpClass(cls):
        if shutil.which("unshare") is None:
            raise unittest.SkipTest("no unshare: a tmpfs cannot be mounted in a namespace")
        place = tempfile.mkdtemp(prefix="")
        try:
            probe = subprocess.run([*NAMESPACE, "sh", "-c", PROBE, "sh", place, SMALL],
                                   capture_output=True)
        finally:
            shutil.rmtree(place)
        if probe.returncode != 0 or not probe.stdout.strip().isdigit():
            raise unittest.SkipTest(f"{' '.join(NAMESPACE)} cannot mount a tmpfs here: "
                                    f"{probe.stderr.decode(errors='replace').strip()}")

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("disk"))
        self.kept = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, self.kept)

    def capacity(self, size):
        """How many bytes one file on a fresh tmpfs of `size` takes in 512-byte writes."""
        if size not in self.capacities:
            place = tempfile.mkdtemp(prefix="")
            try:
                probe = subprocess.run([*NAMESPACE, "sh", "-c", PROBE, "sh", place, size],
                                       capture_output=True, check=True)
            finally:
                shutil.rmtree(place)
            capacity = int(probe.stdout)
            self.assertEqual(capacity % BLOCK, 0, "the disk takes whole blocks")
            self.assertGreater(capacity, 2 * BLOCK)
            self.capacities[size] = capacity
        return self.capacities[size]

    def run_on_tmpfs(self, size, *args, old_blocks=0, console="", fill="", **options):
        """Runs the program in the scratch directory with a fresh tmpfs on "disk"; returns the
        run and the files the tmpfs held at its end, by name."""
        for name in os.listdir(self.kept):
            os.remove(os.path.join(self.kept, name))
        prefix = [*NAMESPACE, "sh", "-c", ON_TMPFS, "sh", self.path("disk"), size, self.kept,
                  str(old_blocks), console, fill]
        run = self.run_program(*args, prefix=prefix, timeout=120, **options)
        self.assertNotEqual(run.status, 120, "the tmpfs could not be mounted")
        files = {name: e2e.read_bytes(os.path.join(self.kept, name))
                 for name in os.listdir(self.kept)}
        return run, files


class FullDisk(TmpfsTest):
    """The output is written out in blocks of 512 bytes, the last one at the close: a disk that
    fills keeps exactly the blocks it took, and the report names the write-out that failed."""

    def check(self, size, length, old_blocks=0):
        """Converts into a tmpfs of `size` an input whose output is `length` bytes long."""
        capacity = self.capacity(size)
        data, expected = text_of_length(length)
        self.put("IN.TXT", data)
        run, files = self.run_on_tmpfs(size, "in.txt", "disk\\out.txt", old_blocks=old_blocks)
        self.assertEqual(sorted(files), ["OUT.TXT"])
        kept = files["OUT.TXT"]
        if length <= capacity:
            self.assertEqual((run.status, run.output), (0, b""))
            self.assertEqual(kept, expected)
            return
        # The block that starts at the capacity is refused; it is written during the
        # conversion when more output follows it, and at the close when it is the last.
        self.assert_error(run, 61, e2e.AT_END if length - capacity <= BLOCK else e2e.AT_CONVERT)
        self.assertEqual(len(kept), capacity)
        self.assertEqual(kept, expected[:capacity])

    def test_disk_fills_during_the_conversion(self):
        # (size of the tmpfs, output length from the capacity)
        cases = (
            (SMALL, lambda capacity: 5 * capacity + 300),
            (SMALL, lambda capacity: capacity + BLOCK + 1),
            (LARGE, lambda capacity: capacity + capacity // 2 + 300),
            (LARGE, lambda capacity: capacity + BLOCK + 1),
        )
        for size, length in cases:
            with self.subTest(size=size, length=length(self.capacity(size))):
                self.check(size, length(self.capacity(size)))

    def test_disk_fills_at_the_last_write_out(self):
        for size in (SMALL, LARGE):
            for beyond in (1, 100, BLOCK):
                with self.subTest(size=size, beyond=beyond):
                    self.check(size, self.capacity(size) + beyond)

    def test_output_that_just_fits(self):
        for size in (SMALL, LARGE):
            for short in (0, 1, BLOCK):
                with self.subTest(size=size, short=short):
                    self.check(size, self.capacity(size) - short)

    def test_old_output_that_fills_the_disk_is_cut_first(self):
        # The disk is full of the old output before the run: its cut at the first write-out
        # gives the room back.
        for size in (SMALL, LARGE):
            blocks = self.capacity(size) // BLOCK
            for length in (self.capacity(size), self.capacity(size) + 100, 3 * BLOCK):
                with self.subTest(size=size, length=length):
                    self.check(size, length, old_blocks=blocks)


def feed(fd, data, process, deadline, may_end=False):
    """Writes `data` into the pipe `fd` while the program reads it. A program that stops
    reading fails the test at `deadline` instead of leaving it blocked; one that ends stops the
    feeding where `may_end`, and fails the test otherwise."""
    os.set_blocking(fd, False)
    view = memoryview(data)
    while view:
        if process.poll() is not None:
            if may_end:
                return
            raise AssertionError("the run ended before it read all of its input")
        if time.monotonic() > deadline:
            raise AssertionError(f"the program stopped reading, {len(view)} bytes short")
        if select.select([], [fd], [], 0.05)[1]:
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                pass
            except BrokenPipeError:
                if may_end:
                    return
                raise


def signal_fifo(path, deadline):
    """Opens the FIFO `path` for writing once its reader is there, and writes a line."""
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as refused:
            if refused.errno != errno.ENXIO or time.monotonic() > deadline:
                raise AssertionError(f"nobody reads {path}") from refused
            time.sleep(0.02)
    try:
        os.write(fd, b"fill\n")
    finally:
        os.close(fd)


def pending_bytes(fd):
    """How many bytes a pipe holds unread."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def waits_for_input(shell_pid):
    """Whether the program, a child of the namespace's shell, sleeps."""
    with open(f"/proc/{shell_pid}/task/{shell_pid}/children") as children:
        pids = children.read().split()
    for pid in pids:
        with open(f"/proc/{pid}/stat") as status:
            name, rest = status.read().split("(", 1)[1].rsplit(")", 1)
        if name == os.path.basename(e2e.PROGRAM)[:15]:
            return rest.split()[0] == "S"
    return False


class DiskFilledByAnotherProgram(TmpfsTest):
    """Another program takes the rest of the disk while the conversion waits for more input:
    whatever the program had handed over to be written by then, the run ends with "Disk full"
    and the output keeps exactly the room the disk still gave it. The filler runs in the run's
    own namespace, started with it, so this needs no root."""

    def test_disk_filled_while_the_conversion_waits(self):
        capacity = self.capacity(LARGE)
        page = os.sysconf("SC_PAGE_SIZE")
        # Whole pages of output, a count of them that no usual buffer size divides, then 300
        # bytes that stay in the output buffer.
        first_length = 3 * 1024 * 1024 // 2 + 3 * page + 300
        first, first_expected = text_of_length(first_length)
        more = e2e.sample() * (2 * 1024 * 1024 // len(e2e.sample()))
        # (input after the disk is full, where the refusal is reported)
        cases = ((more, e2e.AT_CONVERT), (b"", e2e.AT_END))
        for rest, offset in cases:
            with self.subTest(rest=len(rest)):
                expected = first_expected + e2e.sample_expected() * (len(rest) // len(e2e.sample()))
                run, files = self.run_filled_between(first, rest)
                self.assert_error(run, 61, offset)
                self.assertEqual(sorted(files), ["FILLER", "OUT.TXT"])
                kept = files["OUT.TXT"]
                self.assertEqual(kept, expected[:len(kept)])
                self.assertLessEqual(len(kept), first_length)
                # The output has every page the filler did not take, each to its end.
                self.assertEqual(len(kept) + len(files["FILLER"]), capacity)
                self.assertEqual(len(kept) % page, 0)

    def run_filled_between(self, first, rest):
        """Runs `con disk\\out.txt` with `first` on a pipe as its input; once the program has
        converted it and waits for more, fills the tmpfs with a file FILLER, then gives it
        `rest` and the end of its input."""
        read_end, write_end = os.pipe()
        self.addCleanup(lambda: [os.close(fd) for fd in (read_end, write_end) if fd is not None])
        signals = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, signals)
        fill = os.path.join(signals, "fill")
        os.mkfifo(fill)

        def fill_the_disk_between(process):
            nonlocal read_end, write_end
            deadline = time.monotonic() + 60
            feed(write_end, first, process, deadline)
            # All of it converted: the pipe is empty and the program sleeps, for a while.
            quiet = 0
            while quiet < 5:
                self.assertLess(time.monotonic(), deadline, "the first part was not converted")
                self.assertIsNone(process.poll(), "the run ended before its input")
                ready = pending_bytes(read_end) == 0 and waits_for_input(process.pid)
                quiet = quiet + 1 if ready else 0
                time.sleep(0.02)
            signal_fifo(fill, deadline)
            while not (os.path.exists(fill + ".done") and e2e.read_bytes(fill + ".done")):
                self.assertLess(time.monotonic(), deadline, "the filler did not end")
                time.sleep(0.02)
            self.assertEqual(e2e.read_bytes(fill + ".done"), b"1\n",
                             "dd ends when the disk is full")
            os.close(read_end)  # from here on the program holds the only reading end
            read_end = None
            # The run may end before it has read all of the rest.
            feed(write_end, rest, process, time.monotonic() + 60, may_end=True)
            os.close(write_end)
            write_end = None

        return self.run_on_tmpfs(LARGE, "con", "disk\\out.txt", stdin=read_end,
                                 during=fill_the_disk_between, fill=fill)


class ConsoleOnAFullDisk(TmpfsTest):
    """Converted text sent to the console, with standard output a file on a full tmpfs. The
    report of a refused write goes to the same full file and is lost with it."""

    def check(self, output, size, beyond):
        capacity = self.capacity(size)
        data, expected = text_of_length(capacity + beyond)
        self.put("IN.TXT", data)
        run, files = self.run_on_tmpfs(size, "in.txt", output, console="STDOUT")
        self.assertEqual(sorted(files), ["STDOUT"])
        self.assertEqual(run.output, b"")
        if beyond <= 0:
            self.assertEqual(run.status, 0)
            self.assertEqual(files["STDOUT"], expected)
        else:
            self.assertEqual(run.status, 255, "the lost text must end the run with an error")
            self.assertEqual(files["STDOUT"], expected[:capacity])

    def check_cases(self, cases):
        """(output, size of the tmpfs, how far the output goes beyond the capacity)"""
        for output, size, beyond in cases:
            with self.subTest(output=output, size=size, beyond=beyond):
                self.check(output, size, beyond)

    def test_screen_and_console_words_end_the_run_when_the_disk_is_full(self):
        self.check_cases((("scrn:", SMALL, 1), ("scrn:", SMALL, 1000), ("cons:", SMALL, 1),
                          ("cons:", SMALL, 1000), ("scrn:", LARGE, 1000)))

    def test_console_device_ends_the_run_when_the_disk_is_full(self):
        self.check_cases((("con", SMALL, 1), ("con", SMALL, 1000), ("con.txt", SMALL, 1),
                          ("con", LARGE, 1000)))

    def test_console_output_that_just_fits(self):
        self.check_cases((("scrn:", SMALL, 0), ("scrn:", SMALL, -1), ("cons:", SMALL, 0),
                          ("con", SMALL, 0), ("con", SMALL, -1), ("con", LARGE, 0)))


# Runs a command with a fresh ext2 image mounted on the given directory through a loop device,
# after a file FILLER has taken all of it but the given number of bytes. Arguments: the image,
# the mount point, where to copy OUT.TXT afterwards, the bytes left free; then the command.
ON_EXT2 = r'''
image=$1 disk=$2 keep=$3 free=$4
shift 4
mount -o loop "$image" "$disk" || exit 120
mountpoint -q "$disk" || exit 120  # never fill another disk
dd if=/dev/zero of="$disk/FILLER" bs=4096 status=none 2>/dev/null
truncate -s "-$free" "$disk/FILLER"
"$@"
status=$?
[ -e "$disk/OUT.TXT" ] && cp "$disk/OUT.TXT" "$keep"/
exit $status
'''

EXT2_BLOCK = 4096


class FreeSpaceQueries(e2e.ScratchTest):
    """The free space that vouches for gathered output is asked once and counted down, not once
    per buffer: a query can cost the host a walk through its folders."""

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    @unittest.skipIf(os.environ.get("GB2UTF8_SANITIZED"),
                     "LeakSanitizer cannot check a program that strace traces")
    def test_a_long_output_asks_for_the_free_space_once(self):
        copies = 20 * 1024 * 1024 // len(e2e.sample_expected())  # 80 buffers of output
        self.put("IN.TXT", e2e.sample() * copies)
        log = self.dir + ".strace"
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        run = self.run_program("in.txt", "out.txt", creates=["OUT.TXT"],
                               prefix=["strace", "-qq", "-o", log, "-e",
                                       "trace=fstatfs,fstatfs64,statfs,statfs64"])
        self.assertEqual((run.status, run.output), (0, b""))
        self.assertEqual(self.get("OUT.TXT"), e2e.sample_expected() * copies)
        with open(log) as f:
            queries = [line for line in f if line.startswith("fstatfs")]
        self.assertEqual(len(queries), 1, queries[:3])


class NearlyFullExt2(e2e.ScratchTest):
    """Why the system layer leaves a margin of free space when it gathers output: a file system
    also needs blocks of its own for a file's data. On ext2 with 4 KiB blocks, a file's 13th
    block of data takes a block of block numbers as well. With 14 blocks free, the free space
    tells of 56 KiB, but one file takes only 13 blocks of data: gathered output vouched for by
    the free space alone would be refused after it was reported written, at the close. Near a
    full disk, each block is written as it comes, so the block the disk refuses is reported
    during the conversion, as on any disk."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting an ext2 image on a loop device needs root")
        for tool in ("mkfs.ext2", "unshare", "truncate"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"no {tool} to make and mount an ext2 image")

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("disk"))
        self.place = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, self.place)
        self.image = os.path.join(self.place, "ext2.img")

    def run_on_ext2(self, free, *command, program=True, **options):
        """Runs on a fresh image with `free` bytes left; returns the run and OUT.TXT's bytes."""
        with open(self.image, "wb") as image:
            image.truncate(1024 * 1024)
        subprocess.run(["mkfs.ext2", "-q", "-F", "-b", str(EXT2_BLOCK), "-m", "0", self.image],
                       check=True, capture_output=True)
        kept = os.path.join(self.place, "OUT.TXT")
        if os.path.exists(kept):
            os.remove(kept)
        prefix = ["unshare", "-m", "sh", "-c", ON_EXT2, "sh", self.image, self.path("disk"),
                  self.place, str(free)]
        if program:
            run = self.run_program(*command, prefix=prefix, timeout=120, **options)
        else:
            done = subprocess.run([*prefix, *command], capture_output=True, timeout=120)
            run = e2e.Run(done.returncode, done.stdout)
        if run.status == 120:
            self.skipTest("the ext2 image cannot be mounted on a loop device here")
        return run, e2e.read_bytes(kept) if os.path.exists(kept) else None

    def test_a_block_the_disk_refuses_is_reported_where_it_is_written(self):
        free = 14 * EXT2_BLOCK
        _, probe = self.run_on_ext2(
            free, "dd", "if=/dev/zero", "of=" + self.path("disk", "OUT.TXT"), "bs=512",
            "status=none", program=False)
        capacity = len(probe)
        # The block of block numbers takes one of the free blocks.
        self.assertEqual(capacity, free - EXT2_BLOCK)
        # Output past the capacity, by more than a block and within the free space.
        data, expected = text_of_length(capacity + 2000)
        self.put("IN.TXT", data)
        run, kept = self.run_on_ext2(free, "in.txt", "disk\\out.txt")
        self.assert_error(run, 61, e2e.AT_CONVERT)
        self.assertEqual(kept, expected[:capacity])


if __name__ == "__main__":
    e2e.main()
