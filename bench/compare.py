#!/usr/bin/env python3
"""Times gb2utf8 against the system's converters on the seeded corpora.

For each corpus (hanzi, ascii, mostly-ascii, bad-pairs) the commands below convert the same
file, one after the other, round after round (the order rotates each round, so that what else
the machine is doing falls on every command alike); after an untimed first round that also
checks the outputs. For each command it prints the median wall time, the median CPU time
(user + system), the peak resident memory (ru_maxrss from wait4), the ratios of the medians to
iconv's, and gb2utf8's ratios to each peer. Each command is started by run-measured, a small
program that forks it, waits for it with wait4 and reports the rusage: a process forked from
this runner would count the runner's own 19 MiB or so in its ru_maxrss, which Linux carries
over the exec.

  gb2utf8          the program, run in a scratch directory holding AllChar.txt
  iconv            iconv -f GB2312 -t UTF-8 (the C library's; -c on the bad-pairs corpus,
                   where it would otherwise stop at the first bad pair)
  uconv            uconv -f gb2312 -t utf-8 (ICU's; --from-callback substitute on bad-pairs)
  python           Python's gb2312 codec, decoding in 64 KiB pieces with errors='replace'
  copy (dd 64K)    dd bs=64K of gb2utf8's output into a new file: the floor of any converter
                   that writes that output
  512-byte writes  write-floor: gb2utf8's output size written in writes of 512 bytes and
                   nothing else

Output agreement: on the hanzi, ascii and mostly-ascii corpora, which hold only codes that
every converter maps alike, gb2utf8's output must equal iconv's byte for byte (a difference
fails the run); the other converters are compared too and reported. On bad-pairs each
converter writes its own replacement for a bad pair, so the outputs are not compared.

Filter forms, on a hanzi corpus of min(BENCH_MB, BENCH_FILTER_MB) megabytes (10 by default),
each against iconv doing the same:
  con scrn: file to file   gb2utf8 con scrn: < in > out      iconv ... < in > out
  through pipes            cat in | gb2utf8 con scrn: | cat > out   (iconv in its place)
  nul                      gb2utf8 in nul                    iconv ... in > /dev/null

Many small files: BENCH_SMALL_FILES files (1000 by default) of about 10 KB, cut from a hanzi
corpus at line ends, each converted by its own run of the program, one run after the other
(run-series), against iconv on the same files; the figure is the whole series and the time
per file. Three times: each file in a directory of its own (with AllChar.txt), a new output
each run and again replacing the output of the run before, and all of them in one directory.

Large directory: `gb2utf8 con scrn:` on a 10 KB input, run after run (run-series, 200 runs),
in a directory of 20,000 entries that holds AllChar.txt, against iconv on the same input in
the same directory: the table spelt as typed is found without reading the directory.

Linearity: gb2utf8, and iconv beside it, on hanzi corpora of BENCH_MB/10 and BENCH_MB
megabytes, and of 10 x BENCH_MB with --linear, alternating; wall time per MB and peak memory at
each.

Lower-case names: `gb2utf8 in.txt oNNNN.txt` on a 10 KB input, 200 runs one after the other,
in a directory of 20,000 entries named in lower case, each run a new output, against `iconv -o
xNNNN.txt in.txt` in the same directory (both converters' outputs removed before each series):
the names are found without reading the directory.

The hanzi corpus is also converted over an existing output of the same size ("replacing"), by
gb2utf8 and by iconv, beside the new output; the small files likewise ("a directory each,
replacing"), and in "one directory" every converter's outputs are removed before each series.

--parts runs only some of corpora, small-files, filter-forms, large-directory,
lower-case-names and linearity.

--also LABEL=PATH times another build of gb2utf8 in the same rounds (for a before/after).

--summary reads the saved results and the Google Benchmark's JSON and prints the targets.
"""

import argparse
import collections
import json
import math
import os
import shlex
import platform
import shutil
import statistics
import subprocess
import sys
from datetime import datetime, timezone

KINDS = ["hanzi", "ascii", "mostly-ascii", "bad-pairs"]
COMPARED_KINDS = {"hanzi", "ascii", "mostly-ascii"}
PEERS = ["iconv", "uconv", "python"]
MIB = 1024 * 1024
SMALL_FILE_BYTES = 10_000

# One command of the comparison: its standard input and output ("/dev/null" or a file), the
# file it writes (checked, and removed before each run; None when it writes none) and the
# directory it runs in (None: anywhere).
# `replaces`: the output of the run before is left in place, for this run to replace.
Command = collections.namedtuple("Command", "name argv stdin stdout output cwd replaces",
                                 defaults=(False,))

PYTHON_DECODER = """
import codecs, sys
decoder = codecs.getincrementaldecoder('gb2312')('replace')
read, write = sys.stdin.buffer.read, sys.stdout.buffer.write
while True:
    piece = read(1 << 16)
    if not piece:
        break
    write(decoder.decode(piece).encode('utf-8'))
write(decoder.decode(b'', True).encode('utf-8'))
"""


def megabytes_text(mb):
    return f"{mb:g}"


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.table = os.path.join(self.source, "data", "AllChar.txt")
        self.gb2utf8 = os.path.join(self.build, "converter", "gb2utf8")
        self.make_corpus = os.path.join(self.build, "bench", "make-corpus")
        self.write_floor = os.path.join(self.build, "bench", "write-floor")
        self.run_measured = os.path.join(self.build, "bench", "run-measured")
        self.run_series = os.path.join(self.build, "bench", "run-series")
        self.corpus_dir = os.path.join(self.build, "corpus")
        self.work = os.path.join(self.build, "bench-work")
        self.rounds = args.rounds
        self.also = [item.split("=", 1) for item in args.also]
        self.uconv = shutil.which("uconv")
        self.iconv = shutil.which("iconv")
        os.makedirs(self.corpus_dir, exist_ok=True)
        os.makedirs(self.work, exist_ok=True)

    # --- corpora ---

    def corpus(self, kind, mb):
        path = os.path.join(self.corpus_dir, f"{kind}-{megabytes_text(mb)}MB.txt")
        if not os.path.exists(path):
            print(f"generating {path}", flush=True)
            subprocess.run([self.make_corpus, kind, path, megabytes_text(mb)], check=True)
        return path

    # --- commands ---

    def gb2utf8_directory(self, tag, name):
        """A scratch directory holding AllChar.txt and IN.TXT, a link to the corpus."""
        directory = os.path.join(self.work, f"{name}-{tag}")
        os.makedirs(directory, exist_ok=True)
        shutil.copyfile(self.table, os.path.join(directory, "AllChar.txt"))
        return directory

    def link_input(self, directory, corpus):
        link = os.path.join(directory, "IN.TXT")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(corpus, link)

    def gb2utf8_command(self, corpus, tag, name="gb2utf8", program=None, replaces=False):
        directory = self.gb2utf8_directory(tag, name)
        self.link_input(directory, corpus)
        # The program writes the qualified, upper-case 8.3 name.
        return Command(name, [program or self.gb2utf8, "in.txt", "out.txt"], "/dev/null",
                       "/dev/null", os.path.join(directory, "OUT.TXT"), directory, replaces)

    def gb2utf8_builds(self):
        return [("gb2utf8", self.gb2utf8)] + [(label, os.path.abspath(path))
                                              for label, path in self.also]

    def iconv_argv(self, bad=False):
        return [self.iconv] + (["-c"] if bad else []) + ["-f", "GB2312", "-t", "UTF-8"]

    def commands(self, kind, corpus):
        out = lambda name: os.path.join(self.work, f"{name}-{kind}.out")
        bad = kind == "bad-pairs"
        commands = [self.gb2utf8_command(corpus, kind, name, program)
                    for name, program in self.gb2utf8_builds()]
        if self.iconv:
            commands.append(Command("iconv", self.iconv_argv(bad), corpus, out("iconv"),
                                    out("iconv"), None))
        # Replacing an output of the same size, which the file system must cut and write again
        # (iconv's standard output is opened with O_TRUNC), beside the new output above.
        if kind == "hanzi":
            commands += [self.gb2utf8_command(corpus, kind + "-replacing", f"{name} replacing",
                                              program, replaces=True)
                         for name, program in self.gb2utf8_builds()]
            if self.iconv:
                commands.append(Command("iconv replacing", self.iconv_argv(bad), corpus,
                                        out("iconv-replacing"), out("iconv-replacing"), None,
                                        True))
        if self.uconv:
            commands.append(Command("uconv", [self.uconv] +
                                    (["--from-callback", "substitute"] if bad else []) +
                                    ["-f", "gb2312", "-t", "utf-8"], corpus, out("uconv"),
                                    out("uconv"), None))
        commands.append(Command("python", [sys.executable, "-c", PYTHON_DECODER], corpus,
                                out("python"), out("python"), None))
        return commands

    # --- one timed run ---

    def run(self, command, ok_statuses=(0,)):
        if command.output and not command.replaces and os.path.exists(command.output):
            os.remove(command.output)
        report = subprocess.run([self.run_measured, command.stdin, command.stdout] +
                                command.argv, cwd=command.cwd, check=True,
                                stdout=subprocess.PIPE, text=True).stdout.split()
        status, rss_kib = int(report[0]), int(report[4])
        wall, user, system = (float(field) for field in report[1:4])
        if status not in ok_statuses:
            raise SystemExit(f"{command.name}: {' '.join(command.argv)} ended with status "
                             f"{status}")
        return {"wall": wall, "cpu": user + system, "rss_kib": rss_kib}

    def timed_rounds(self, commands, ok_statuses=(0,)):
        """The medians of alternating rounds, the order rotating each round."""
        samples = {c.name: [] for c in commands}
        for round_number in range(self.rounds):
            shift = round_number % len(commands)
            for command in commands[shift:] + commands[:shift]:
                samples[command.name].append(self.run(command, ok_statuses))
        rows = {}
        for name, runs in samples.items():
            rows[name] = {
                "wall": statistics.median(r["wall"] for r in runs),
                "cpu": statistics.median(r["cpu"] for r in runs),
                "rss_kib": max(r["rss_kib"] for r in runs),
                "walls": [r["wall"] for r in runs],
            }
        return rows

    # --- output agreement ---

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    @staticmethod
    def first_difference(a, b):
        with open(a, "rb") as fa, open(b, "rb") as fb:
            offset = 0
            while True:
                x, y = fa.read(1 << 20), fb.read(1 << 20)
                if x != y:
                    n = min(len(x), len(y))
                    i = next((k for k in range(n) if x[k] != y[k]), n)
                    return offset + i
                if not x:
                    return None
                offset += len(x)

    def agreement(self, kind, commands):
        if kind not in COMPARED_KINDS:
            return {"note": "not compared: each converter writes its own replacement for a "
                            "bad pair (gb2utf8 a marker such as (A1A0))"}
        outputs = {c.name: c.output for c in commands if c.output}
        if "iconv" not in outputs:
            return {"note": "not compared: iconv is absent"}
        result = {}
        for name, path in outputs.items():
            if name == "iconv":
                continue
            at = self.first_difference(path, outputs["iconv"])
            result[name] = "same as iconv" if at is None else f"differs from iconv at byte {at}"
        return result

    # --- the comparison on one corpus ---

    def compare(self, kind, mb):
        corpus = self.corpus(kind, mb)
        commands = self.commands(kind, corpus)
        bad_ok = (0, 1) if kind == "bad-pairs" else (0,)

        # Untimed first round: warms the caches, gives the output size and the outputs to check.
        for command in commands:
            self.run(command, bad_ok)
        agreement = self.agreement(kind, commands)
        output_size = os.path.getsize(commands[0].output)
        # The floors: a copy of gb2utf8's output in 64 KiB pieces, and its size in 512-byte
        # writes.
        source = os.path.join(self.work, f"output-{kind}.txt")
        shutil.copyfile(commands[0].output, source)
        copy_out = os.path.join(self.work, f"copy-{kind}.out")
        commands.append(Command("copy (dd 64K)", ["dd", f"if={source}", f"of={copy_out}",
                                                  "bs=64K", "status=none"],
                                "/dev/null", "/dev/null", copy_out, None))
        floor_out = os.path.join(self.work, f"floor-{kind}.out")
        commands.append(Command("512-byte writes", [self.write_floor, floor_out,
                                                    str(output_size)],
                                "/dev/null", "/dev/null", floor_out, None))

        rows = self.timed_rounds(commands, bad_ok)
        for c in commands:
            if c.output and os.path.exists(c.output):
                os.remove(c.output)
        os.remove(source)
        return {"kind": kind, "mb": mb, "bytes": os.path.getsize(corpus),
                "output_bytes": output_size, "rounds": self.rounds, "rows": rows,
                "agreement": agreement}

    # --- the filter forms: devices and standard streams ---

    def filter_forms(self, mb):
        corpus = self.corpus("hanzi", mb)
        out = lambda name: os.path.join(self.work, f"filter-{name}.out")
        forms = []
        # con scrn: from a file to a file, through the standard streams.
        commands = []
        for name, program in self.gb2utf8_builds():
            directory = self.gb2utf8_directory("filter", name)
            commands.append(Command(name, [program, "con", "scrn:"], corpus, out(name),
                                    out(name), directory))
        if self.iconv:
            commands.append(Command("iconv", self.iconv_argv(), corpus, out("iconv"),
                                    out("iconv"), None))
        forms.append(("con scrn: file to file", commands))
        # The same through pipes on both sides.
        commands = []
        for name, program in self.gb2utf8_builds():
            directory = self.gb2utf8_directory("filter", name)
            pipeline = (f"cat {shlex.quote(corpus)} | {shlex.quote(program)} con scrn: | "
                        f"cat > {shlex.quote(out(name + '-pipe'))}")
            commands.append(Command(name, ["sh", "-c", pipeline], "/dev/null", "/dev/null",
                                    out(name + "-pipe"), directory))
        if self.iconv:
            pipeline = (f"cat {shlex.quote(corpus)} | "
                        f"{' '.join(shlex.quote(a) for a in self.iconv_argv())} | "
                        f"cat > {shlex.quote(out('iconv-pipe'))}")
            commands.append(Command("iconv", ["sh", "-c", pipeline], "/dev/null", "/dev/null",
                                    out("iconv-pipe"), None))
        forms.append(("through pipes", commands))
        # A disk file to the null device.
        commands = []
        for name, program in self.gb2utf8_builds():
            directory = self.gb2utf8_directory("filter", name)
            self.link_input(directory, corpus)
            commands.append(Command(name, [program, "in.txt", "nul"], "/dev/null", "/dev/null",
                                    None, directory))
        if self.iconv:
            commands.append(Command("iconv", self.iconv_argv() + [corpus], "/dev/null",
                                    "/dev/null", None, None))
        forms.append(("nul", commands))

        results = []
        for form, commands in forms:
            for command in commands:
                self.run(command)
            agreement = self.agreement("hanzi", commands) if commands[0].output else {
                "note": "nothing to compare: the output goes to the null device"}
            rows = self.timed_rounds(commands)
            for c in commands:
                if c.output and os.path.exists(c.output):
                    os.remove(c.output)
            results.append({"form": form, "mb": mb, "bytes": os.path.getsize(corpus),
                            "rounds": self.rounds, "rows": rows, "agreement": agreement})
        return results

    # --- many small files, one run each ---

    def small_files(self, count, layout):
        """`layout` "one directory": all the files in one directory with AllChar.txt, the
        outputs of every converter removed before each series, so that each series starts in
        the same directory; "a directory each": each file in a directory of its own with
        AllChar.txt, a new output each run; "a directory each, replacing": the same, each run
        replacing the output the run before left."""
        top = os.path.join(self.work, "small-files")
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        each = layout.startswith("a directory each")
        replacing = layout.endswith("replacing")
        place = (lambda number: os.path.join(top, f"D{number:04d}")) if each else (
            lambda number: top)
        table = os.path.join(top, "AllChar.txt")
        shutil.copyfile(self.table, table)
        # Pieces of a hanzi corpus, each ended at the first line end after 10,000 bytes.
        source = self.corpus("hanzi", math.ceil(count * SMALL_FILE_BYTES * 1.05 / 1e5) / 10)
        with open(source, "rb") as f:
            text = f.read()
        at = 0
        sizes = []
        for number in range(count):
            end = text.index(b"\r\n", at + SMALL_FILE_BYTES) + 2
            directory = place(number)
            if each:
                os.makedirs(directory)
                os.link(table, os.path.join(directory, "AllChar.txt"))
            with open(os.path.join(directory, f"F{number:04d}.TXT"), "wb") as f:
                f.write(text[at:end])
            sizes.append(end - at)
            at = end
        directory = os.path.join(top, "D{}") if each else top
        series = [(name, ["/dev/null", "/dev/null", program, "f{}.txt", "o{}.txt"], "O{}.TXT")
                  for name, program in self.gb2utf8_builds()]
        if self.iconv:
            series.append(("iconv", ["/dev/null", "X{}.TXT"] + self.iconv_argv() + ["F{}.TXT"],
                           "X{}.TXT"))

        def output(outputs, number):
            return os.path.join(place(number), outputs.replace("{}", f"{number:04d}"))

        def remove(outputs):
            for number in range(count):
                if os.path.exists(output(outputs, number)):
                    os.remove(output(outputs, number))

        def run_series(argv, outputs):
            if not replacing:
                for each_outputs in ([outputs] if each else [o for _, _, o in series]):
                    remove(each_outputs)
            report = subprocess.run([self.run_series, str(count), directory] + argv,
                                    check=True, stdout=subprocess.PIPE,
                                    text=True).stdout.split()
            if int(report[0]) != 0:
                raise SystemExit(f"{argv[2]}: {report[0]} of {count} small files failed")
            return {"wall": float(report[1]), "cpu": float(report[2]) + float(report[3]),
                    "rss_kib": int(report[4])}

        # Untimed: iconv's outputs first, kept for the comparison, then each build's.
        agreement = {}
        expected = None
        for name, argv, outputs in series[-1:] + series[:-1]:
            run_series(argv, outputs)
            if name == "iconv":
                expected = [self.read(output(outputs, n)) for n in range(count)]
            elif expected is not None:
                differing = sum(self.read(output(outputs, n)) != expected[n]
                                for n in range(count))
                agreement[name] = ("same as iconv" if not differing else
                                   f"differs from iconv on {differing} files")
        samples = {name: [] for name, _, _ in series}
        for round_number in range(self.rounds):
            shift = round_number % len(series)
            for name, argv, outputs in series[shift:] + series[:shift]:
                samples[name].append(run_series(argv, outputs))
        rows = {}
        for name, runs in samples.items():
            rows[name] = {"wall": statistics.median(r["wall"] for r in runs),
                          "cpu": statistics.median(r["cpu"] for r in runs),
                          "rss_kib": max(r["rss_kib"] for r in runs),
                          "walls": [r["wall"] for r in runs]}
        shutil.rmtree(top)
        return {"count": count, "layout": layout, "bytes": sum(sizes), "rounds": self.rounds,
                "rows": rows, "agreement": agreement}

    # --- a filter run in a directory of many entries ---

    def large_directory(self, entries, runs):
        top = os.path.join(self.work, "large-directory")
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        shutil.copyfile(self.table, os.path.join(top, "AllChar.txt"))
        for number in range(entries - 1):
            open(os.path.join(top, f"document-{number:05d}.txt"), "wb").close()
        assert len(os.listdir(top)) == entries
        # A piece of a hanzi corpus, ended at the first line end after 10,000 bytes; input and
        # outputs lie outside the directory.
        with open(self.corpus("hanzi", 0.1), "rb") as f:
            text = f.read()
        source = os.path.join(self.work, "large-directory.in")
        with open(source, "wb") as f:
            f.write(text[:text.index(b"\r\n", SMALL_FILE_BYTES) + 2])
        out = lambda name: os.path.join(self.work, f"large-directory-{name}.out")
        series = [(name, [program, "con", "scrn:"]) for name, program in self.gb2utf8_builds()]
        if self.iconv:
            series.append(("iconv", self.iconv_argv()))

        def run_series(name, argv):
            report = subprocess.run([self.run_series, str(runs), top, source, out(name)] + argv,
                                    check=True, stdout=subprocess.PIPE, text=True).stdout.split()
            if int(report[0]) != 0:
                raise SystemExit(f"{argv[0]}: {report[0]} of {runs} runs failed")
            return {"wall": float(report[1]), "cpu": float(report[2]) + float(report[3]),
                    "rss_kib": int(report[4])}

        for name, argv in series:
            run_series(name, argv)
        agreement = {}
        if self.iconv:
            for name, _ in series[:-1]:
                at = self.first_difference(out(name), out("iconv"))
                agreement[name] = "same as iconv" if at is None else f"differs from iconv at byte {at}"
        samples = {name: [] for name, _ in series}
        for round_number in range(self.rounds):
            shift = round_number % len(series)
            for name, argv in series[shift:] + series[:shift]:
                samples[name].append(run_series(name, argv))
        rows = {name: {"wall": statistics.median(r["wall"] for r in results),
                       "cpu": statistics.median(r["cpu"] for r in results),
                       "rss_kib": max(r["rss_kib"] for r in results),
                       "walls": [r["wall"] for r in results]}
                for name, results in samples.items()}
        shutil.rmtree(top)
        for name, _ in series:
            os.remove(out(name))
        return {"entries": entries, "runs": runs, "bytes": os.path.getsize(source),
                "rounds": self.rounds, "rows": rows, "agreement": agreement}

    # --- names in lower case in a directory of many entries, a new output each run ---

    def lower_case_names(self, entries, runs):
        """`gb2utf8 in.txt oNNNN.txt` (a 10 KB input) run after run in a directory of `entries`
        entries named in lower case, each run a new output, against `iconv -o xNNNN.txt
        in.txt` in the same directory; every output of both is removed before each series."""
        top = os.path.join(self.work, "lower-case-names")
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        shutil.copyfile(self.table, os.path.join(top, "AllChar.txt"))
        with open(self.corpus("hanzi", 0.1), "rb") as f:
            text = f.read()
        with open(os.path.join(top, "in.txt"), "wb") as f:
            f.write(text[:text.index(b"\r\n", SMALL_FILE_BYTES) + 2])
        for number in range(entries - 2):
            open(os.path.join(top, f"document-{number:05d}.txt"), "wb").close()
        assert len(os.listdir(top)) == entries
        series = [(name, [program, "in.txt", "o{}.txt"], "O{}.TXT")
                  for name, program in self.gb2utf8_builds()]
        if self.iconv:
            series.append(("iconv", self.iconv_argv() + ["-o", "x{}.txt", "in.txt"], "x{}.txt"))

        def run_series(argv):
            for number in range(runs):
                for _, _, outputs in series:
                    path = os.path.join(top, outputs.replace("{}", f"{number:04d}"))
                    if os.path.exists(path):
                        os.remove(path)
            report = subprocess.run([self.run_series, str(runs), top, "/dev/null", "/dev/null"]
                                    + argv, check=True, stdout=subprocess.PIPE,
                                    text=True).stdout.split()
            if int(report[0]) != 0:
                raise SystemExit(f"{argv[0]}: {report[0]} of {runs} runs failed")
            return {"wall": float(report[1]), "cpu": float(report[2]) + float(report[3]),
                    "rss_kib": int(report[4])}

        agreement = {}
        expected = None
        for name, argv, outputs in series[-1:] + series[:-1]:
            run_series(argv)
            first = self.read(os.path.join(top, outputs.replace("{}", "0000")))
            if name == "iconv":
                expected = first
            elif expected is not None:
                agreement[name] = "same as iconv" if first == expected else "differs from iconv"
        samples = {name: [] for name, _, _ in series}
        for round_number in range(self.rounds):
            shift = round_number % len(series)
            for name, argv, _ in series[shift:] + series[:shift]:
                samples[name].append(run_series(argv))
        rows = {name: {"wall": statistics.median(r["wall"] for r in results),
                       "cpu": statistics.median(r["cpu"] for r in results),
                       "rss_kib": max(r["rss_kib"] for r in results),
                       "walls": [r["wall"] for r in results]}
                for name, results in samples.items()}
        size = os.path.getsize(os.path.join(top, "in.txt"))
        shutil.rmtree(top)
        return {"entries": entries, "runs": runs, "bytes": size, "rounds": self.rounds,
                "rows": rows, "agreement": agreement}

    # --- linearity of gb2utf8 ---

    def linearity(self, sizes):
        """gb2utf8, and iconv beside it, on hanzi corpora of the given sizes."""
        commands = {}
        for mb in sizes:
            corpus = self.corpus("hanzi", mb)
            commands[("gb2utf8", mb)] = self.gb2utf8_command(corpus, f"linear-{mb:g}")
            if self.iconv:
                out = os.path.join(self.work, f"iconv-linear-{mb:g}.out")
                commands[("iconv", mb)] = Command("iconv", self.iconv_argv(), corpus, out, out,
                                                  None)
        for command in commands.values():
            self.run(command)
        keys = list(commands)
        samples = {key: [] for key in keys}
        # As many rounds as the comparison, 1 GB included: the 10 MB run is short enough for the
        # machine's other work to move its median by 10% in three rounds.
        rounds = max(3, self.rounds)
        for round_number in range(rounds):
            shift = round_number % len(keys)
            for key in keys[shift:] + keys[:shift]:
                samples[key].append(self.run(commands[key]))
        for command in commands.values():
            os.remove(command.output)
        result = []
        for (name, mb) in keys:
            wall = statistics.median(r["wall"] for r in samples[(name, mb)])
            result.append({"command": name, "mb": mb, "rounds": rounds, "wall": wall,
                           "wall_per_mb": wall / mb,
                           "rss_kib": max(r["rss_kib"] for r in samples[(name, mb)])})
        return result


def machine():
    model, cores = platform.processor() or "unknown", os.cpu_count()
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in lscpu.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    quota = ""
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            limit, period = f.read().split()
            if limit != "max":
                quota = f", cgroup quota {int(limit) / int(period):g} CPUs"
    except (OSError, ValueError):
        pass
    return {"model": model, "cpus": cores, "usable": usable, "quota": quota,
            "kernel": platform.release(),
            "date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def print_rows(rows, indent="  "):
    print(f"{indent}{'command':<16} {'wall s':>8} {'cpu s':>8} {'peak RSS':>10} {'wall/iconv':>11} "
          f"{'cpu/iconv':>10}")
    base = rows.get("iconv")
    for name, row in rows.items():
        ratios = ("", "")
        if base:
            ratios = (f"{row['wall'] / base['wall']:.2f}", f"{row['cpu'] / base['cpu']:.2f}")
        print(f"{indent}{name:<16} {row['wall']:8.3f} {row['cpu']:8.3f} "
              f"{row['rss_kib'] / 1024:7.1f} MiB {ratios[0]:>11} {ratios[1]:>10}")


def print_peer_ratios(rows, builds):
    peers = [p for p in PEERS if p in rows]
    for name in builds:
        if name in rows and peers:
            text = ", ".join(f"{rows[name]['wall'] / rows[p]['wall']:.2f} x {p}" for p in peers)
            print(f"  {name} wall: {text}")


def print_agreement(agreement):
    for name, text in agreement.items():
        print(f"  output: {text}" if name == "note" else f"  output of {name}: {text}")


def print_comparison(result, builds):
    print(f"\n{result['kind']} corpus: {result['bytes']:,} bytes in, {result['output_bytes']:,} "
          f"bytes out of gb2utf8; medians of {result['rounds']} alternating rounds")
    print_rows(result["rows"])
    print_peer_ratios(result["rows"], builds)
    print_agreement(result["agreement"])


def print_filter_forms(results):
    for result in results:
        print(f"\nfilter form, {result['form']}: {result['bytes']:,} bytes of hanzi text; "
              f"medians of {result['rounds']} alternating rounds")
        print_rows(result["rows"])
        print_agreement(result["agreement"])


def print_small_files(result):
    print(f"\n{result['count']} small files, {result['layout']}, {result['bytes']:,} bytes in "
          f"all, one run each (whole series; medians of {result['rounds']} alternating rounds)")
    print_rows(result["rows"])
    for name, row in result["rows"].items():
        print(f"  {name:<16} {row['wall'] / result['count'] * 1000:.3f} ms per file")
    print_agreement(result["agreement"])


def print_large_directory(result):
    print(f"\ncon scrn: in a directory of {result['entries']:,} entries, {result['bytes']:,} "
          f"bytes of input, {result['runs']} runs one after the other (whole series; medians of "
          f"{result['rounds']} alternating rounds)")
    print_rows(result["rows"])
    for name, row in result["rows"].items():
        print(f"  {name:<16} {row['wall'] / result['runs'] * 1000:.3f} ms per run")
    print_agreement(result["agreement"])


def print_lower_case_names(result):
    print(f"\nin.txt to a new output in a directory of {result['entries']:,} entries named in "
          f"lower case, {result['bytes']:,} bytes of input, {result['runs']} runs one after the "
          f"other (whole series; medians of {result['rounds']} alternating rounds)")
    print_rows(result["rows"])
    for name, row in result["rows"].items():
        print(f"  {name:<16} {row['wall'] / result['runs'] * 1000:.3f} ms per run")
    print_agreement(result["agreement"])


def print_linearity(rows):
    print("\nhanzi corpora of growing size (medians):")
    print(f"  {'command':<8} {'size':>8} {'rounds':>6} {'wall s':>8} {'s per MB':>9} "
          f"{'peak RSS':>10}")
    for row in rows:
        print(f"  {row.get('command', 'gb2utf8'):<8} {row['mb']:>5g} MB {row['rounds']:>6} "
              f"{row['wall']:8.3f} {row['wall_per_mb'] * 1000:6.2f} ms "
              f"{row['rss_kib'] / 1024:7.1f} MiB")
    for name in dict.fromkeys(r.get("command", "gb2utf8") for r in rows):
        per_mb = [r["wall_per_mb"] for r in rows if r.get("command", "gb2utf8") == name]
        spread = (max(per_mb) - min(per_mb)) / min(per_mb)
        print(f"  spread of {name}'s wall time per MB: {spread * 100:.1f}%")


def summary(saved_path, core_path):
    with open(saved_path) as f:
        saved = json.load(f)
    lines = []

    def target(ok, text):
        lines.append(f"  [{'met' if ok else 'MISSED'}] {text}")

    def ratio_target(rows, goal, what, ours="gb2utf8", theirs="iconv"):
        if theirs not in rows or ours not in rows:
            return
        ratio = rows[ours]["wall"] / rows[theirs]["wall"]
        floor = ""
        if "copy (dd 64K)" in rows:
            floor = (f"; a copy of the output takes "
                     f"{rows['copy (dd 64K)']['wall'] / rows['iconv']['wall']:.2f} x")
        target(ratio <= goal, f"gb2utf8 wall time {ratio:.2f} x iconv's, {what} (at most "
                              f"{goal:.2f}){floor}")

    goals = {"hanzi": 0.2, "mostly-ascii": 0.2}
    for c in saved["comparisons"]:
        if c["kind"] in goals:
            ratio_target(c["rows"], goals[c["kind"]], f"{c['mb']:g} MB {c['kind']} corpus, a new "
                                                      f"output")
        ratio_target(c["rows"], 0.25, f"{c['mb']:g} MB {c['kind']} corpus, replacing an output",
                     "gb2utf8 replacing", "iconv replacing")
    small = saved.get("small_files") or []
    small_goals = {"a directory each": 0.75, "one directory": 0.8}
    for s in small:
        if s["layout"] in small_goals:
            ratio_target(s["rows"], small_goals[s["layout"]],
                         f"{s['count']} files of 10 KB, {s['layout']}, one run each")
        else:
            rows = s["rows"]
            if "iconv" in rows:
                lines.append(f"  (10 KB files, {s['layout']}: "
                             f"{rows['gb2utf8']['wall'] / rows['iconv']['wall']:.2f} x iconv)")
    names = saved.get("lower_case_names")
    if names:
        ratio_target(names["rows"], 1.0, f"in.txt to a new output in a directory of "
                                         f"{names['entries']:,} entries, one run each")
    filter_goals = {"con scrn: file to file": 0.35, "through pipes": 0.5}
    for f in saved.get("filter_forms", []):
        if f["form"] in filter_goals:
            ratio_target(f["rows"], filter_goals[f["form"]],
                         f"{f['mb']:g} MB, filter form {f['form']}")
    large = saved.get("large_directory")
    if large:
        ratio_target(large["rows"], 1.0, f"con scrn: on {large['bytes'] // 1000} KB in a "
                                         f"directory of {large['entries']:,} entries, one run "
                                         f"each")
    rss = [r["rows"]["gb2utf8"]["rss_kib"] for r in saved["comparisons"]]
    rss += [r["rss_kib"] for r in saved.get("linearity", [])
            if r.get("command", "gb2utf8") == "gb2utf8"]
    rss += [s["rows"]["gb2utf8"]["rss_kib"] for s in small]
    if rss:
        target(max(rss) <= 4 * 1024, f"gb2utf8 peak RSS {max(rss) / 1024:.1f} MiB over every "
                                     f"run on a disk file (at most 4 MiB)")
    linear = [r for r in saved.get("linearity", []) if r.get("command", "gb2utf8") == "gb2utf8"]
    if len(linear) >= 2 and linear[0]["mb"] < 10:
        lines.append("  [not judged] linearity: the smallest corpus is under 10 MB, where the "
                     "start of the program weighs")
    elif len(linear) >= 2:
        # Linear: the time per MB does not grow with the input. The smallest corpus carries the
        # start of the program, a fixed cost, so a larger one may well be cheaper per MB.
        per_mb = [r["wall_per_mb"] for r in linear]
        growth = max(per_mb[1:]) / per_mb[0] - 1
        sizes = ", ".join(f"{r['mb']:g}" for r in linear)
        target(growth <= 0.10, f"wall time per MB over {sizes} MB grows by "
                               f"{max(growth, 0) * 100:.1f}% at most (at most 10%)")
    if core_path and os.path.exists(core_path):
        with open(core_path) as f:
            core = json.load(f)
        core_goals = {"Core/hanzi": 1.5, "CoreGathered/mostly_ascii": 5.0}
        for b in core["benchmarks"]:
            name = b["name"].split("/min_time")[0]
            if name in core_goals:
                rate = b["bytes_per_second"] / 1e9
                target(rate >= core_goals[name], f"in-memory {name} {rate:.2f} GB/s (at least "
                                                 f"{core_goals[name]:g} GB/s)")
            if name.startswith("Core/bad_pairs") or name.startswith("Start/"):
                value = (f"{b['bytes_per_second'] / 1e9:.2f} GB/s" if "bytes_per_second" in b
                         else f"{b['real_time']:.1f} {b['time_unit']}")
                lines.append(f"  ({name}: {value})")
    print("\nTargets:")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--mb", type=float, default=float(os.environ.get("BENCH_MB", 100)))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 5)))
    parser.add_argument("--linear", action="store_true",
                        default=os.environ.get("BENCH_LINEAR", "0") not in ("", "0"))
    parser.add_argument("--filter-mb", type=float,
                        default=float(os.environ.get("BENCH_FILTER_MB", 10)))
    parser.add_argument("--small-files", type=int,
                        default=int(os.environ.get("BENCH_SMALL_FILES", 1000)))
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PATH")
    parser.add_argument("--parts",
                        default="corpora,small-files,filter-forms,large-directory,"
                                "lower-case-names,linearity",
                        help="which parts to run, separated by commas (default: all)")
    parser.add_argument("--summary", nargs=2, metavar=("RESULTS_JSON", "CORE_JSON"))
    args = parser.parse_args()
    if args.summary:
        summary(*args.summary)
        return
    if args.rounds < 5:
        print(f"note: {args.rounds} rounds (the figures in RESULTS.md take at least 5)")

    bench = Bench(args)
    builds = [name for name, _ in bench.gb2utf8_builds()]
    info = machine()
    print(f"machine: {info['model']}, {info['cpus']} CPUs ({info['usable']} usable"
          f"{info['quota']}), Linux {info['kernel']}; {info['date']}")
    if not bench.uconv:
        print("note: uconv is absent (Debian package icu-devtools); its row is left out")

    parts = set(args.parts.split(","))
    comparisons = []
    for kind in KINDS if "corpora" in parts else []:
        result = bench.compare(kind, args.mb)
        print_comparison(result, builds)
        comparisons.append(result)

    small = [bench.small_files(args.small_files, layout) for layout in
             (["a directory each", "a directory each, replacing", "one directory"]
              if args.small_files > 0 and "small-files" in parts else [])]
    for result in small:
        print_small_files(result)

    filter_forms = []
    if "filter-forms" in parts:
        filter_forms = bench.filter_forms(min(args.mb, args.filter_mb))
        print_filter_forms(filter_forms)

    large = None
    if "large-directory" in parts:
        large = bench.large_directory(20_000, 200)
        print_large_directory(large)

    names = None
    if "lower-case-names" in parts:
        names = bench.lower_case_names(20_000, 200)
        print_lower_case_names(names)

    failed = [f"{c['kind']} ({name})" for c in comparisons + filter_forms
              for name, text in c["agreement"].items()
              if name in builds and text != "same as iconv"]
    failed += [f"small files, {s['layout']} ({name})" for s in small
               for name, text in s["agreement"].items() if text != "same as iconv"]
    failed += [f"large directory ({name})" for name, text in (large or {}).get(
        "agreement", {}).items() if text != "same as iconv"]
    failed += [f"lower-case names ({name})" for name, text in (names or {}).get(
        "agreement", {}).items() if text != "same as iconv"]

    linearity = []
    if "linearity" in parts:
        sizes = [args.mb / 10, args.mb] + ([args.mb * 10] if args.linear else [])
        linearity = bench.linearity(sizes)
        print_linearity(linearity)
        if not args.linear:
            print(f"  ({args.mb * 10:g} MB only with BENCH_LINEAR=1)")

    saved = os.path.join(bench.build, "compare.json")
    with open(saved, "w") as f:
        json.dump({"machine": info, "comparisons": comparisons, "small_files": small,
                   "filter_forms": filter_forms, "large_directory": large,
                   "lower_case_names": names,
                   "linearity": linearity}, f, indent=1)
    if failed:
        raise SystemExit(f"gb2utf8's output differs from iconv's on: {', '.join(failed)}")


if __name__ == "__main__":
    main()
