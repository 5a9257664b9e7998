#!/usr/bin/env python3
"""Times gb2utf8 against the system's converters on the seeded corpora.

For each corpus (hanzi, ascii, bad-pairs) the commands below convert the same file, one after
the other, round after round (the order rotates each round, so that what else the machine is
doing falls on every command alike); after an untimed first round that also checks the
outputs. For each command it prints the median wall time, the median CPU time (user + system),
the peak resident memory (ru_maxrss from wait4) and the ratios of the medians to iconv's.
Each command is started by run-measured, a small program that forks it, waits for it with
wait4 and reports the rusage: a process forked from this runner would count the runner's own
19 MiB or so in its ru_maxrss, which Linux carries over the exec.

  gb2utf8        the program, run in a scratch directory holding AllChar.txt
  iconv          iconv -f GB2312 -t UTF-8 (the C library's; -c on the bad-pairs corpus,
                 where it would otherwise stop at the first bad pair)
  uconv          uconv -f gb2312 -t utf-8 (ICU's; --from-callback substitute on bad-pairs)
  python         Python's gb2312 codec, decoding in 64 KiB pieces with errors='replace'
  512-byte writes  write-floor: gb2utf8's output size written in writes of 512 bytes and
                 nothing else, the part of gb2utf8's time that no conversion loop can save

Output agreement: on the hanzi and ascii corpora, which hold only codes that every converter
maps alike, gb2utf8's output must equal iconv's byte for byte (a difference fails the run); the
other converters are compared too and reported. On bad-pairs each converter writes its own
replacement for a bad pair, so the outputs are not compared.

Linearity: gb2utf8 alone on hanzi corpora of BENCH_MB/10 and BENCH_MB megabytes, and of
10 x BENCH_MB with --linear, alternating the sizes; wall time per MB and peak memory at each.

--also LABEL=PATH times another build of gb2utf8 in the same rounds (for a before/after).

--summary reads the saved results and the Google Benchmark's JSON and prints the targets.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
from datetime import datetime, timezone

KINDS = ["hanzi", "ascii", "bad-pairs"]
COMPARED_KINDS = {"hanzi", "ascii"}
MIB = 1024 * 1024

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

    # --- commands: (name, argv, stdin path or None, output path, cwd) ---

    def gb2utf8_command(self, corpus, tag, name="gb2utf8", program=None):
        directory = os.path.join(self.work, f"{name}-{tag}")
        os.makedirs(directory, exist_ok=True)
        shutil.copyfile(self.table, os.path.join(directory, "AllChar.txt"))
        link = os.path.join(directory, "IN.TXT")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(corpus, link)
        # The program writes the qualified, upper-case 8.3 name.
        return (name, [program or self.gb2utf8, "in.txt", "out.txt"], None,
                os.path.join(directory, "OUT.TXT"), directory)

    def commands(self, kind, corpus):
        out = lambda name: os.path.join(self.work, f"{name}-{kind}.out")
        bad = kind == "bad-pairs"
        commands = [self.gb2utf8_command(corpus, kind)]
        commands += [self.gb2utf8_command(corpus, kind, label, os.path.abspath(path))
                     for label, path in self.also]
        if self.iconv:
            commands.append(("iconv", [self.iconv] + (["-c"] if bad else []) +
                             ["-f", "GB2312", "-t", "UTF-8"], corpus, out("iconv"), None))
        if self.uconv:
            commands.append(("uconv", [self.uconv] +
                             (["--from-callback", "substitute"] if bad else []) +
                             ["-f", "gb2312", "-t", "utf-8"], corpus, out("uconv"), None))
        commands.append(("python", [sys.executable, "-c", PYTHON_DECODER], corpus,
                         out("python"), None))
        return commands

    # --- one timed run ---

    def run(self, command, ok_statuses=(0,)):
        name, argv, stdin_path, output, cwd = command
        if os.path.exists(output):
            os.remove(output)
        streams = [stdin_path, output] if stdin_path else ["/dev/null", "/dev/null"]
        report = subprocess.run([self.run_measured] + streams + argv, cwd=cwd, check=True,
                                stdout=subprocess.PIPE, text=True).stdout.split()
        status, rss_kib = int(report[0]), int(report[4])
        wall, user, system = (float(field) for field in report[1:4])
        if status not in ok_statuses:
            raise SystemExit(f"{name}: {' '.join(argv)} ended with status {status}")
        return {"wall": wall, "cpu": user + system, "rss_kib": rss_kib}

    # --- output agreement ---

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
        outputs = {c[0]: c[3] for c in commands}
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
        output_size = os.path.getsize(commands[0][3])
        floor_out = os.path.join(self.work, f"floor-{kind}.out")
        commands.append(("512-byte writes", [self.write_floor, floor_out, str(output_size)],
                         None, floor_out, None))

        samples = {c[0]: [] for c in commands}
        for round_number in range(self.rounds):
            shift = round_number % len(commands)
            for command in commands[shift:] + commands[:shift]:
                samples[command[0]].append(self.run(command, bad_ok))
        for c in commands:
            if os.path.exists(c[3]):
                os.remove(c[3])

        rows = {}
        for name, runs in samples.items():
            rows[name] = {
                "wall": statistics.median(r["wall"] for r in runs),
                "cpu": statistics.median(r["cpu"] for r in runs),
                "rss_kib": max(r["rss_kib"] for r in runs),
                "walls": [r["wall"] for r in runs],
            }
        return {"kind": kind, "mb": mb, "bytes": os.path.getsize(corpus),
                "output_bytes": output_size, "rounds": self.rounds, "rows": rows,
                "agreement": agreement}

    # --- linearity of gb2utf8 ---

    def linearity(self, sizes):
        commands = {mb: self.gb2utf8_command(self.corpus("hanzi", mb), f"linear-{mb:g}")
                    for mb in sizes}
        for command in commands.values():
            self.run(command)
        samples = {mb: [] for mb in sizes}
        # As many rounds as the comparison, 1 GB included: the 10 MB run is short enough for the
        # machine's other work to move its median by 10% in three rounds.
        rounds = max(3, self.rounds)
        for round_number in range(rounds):
            order = sizes[round_number % len(sizes):] + sizes[:round_number % len(sizes)]
            for mb in order:
                samples[mb].append(self.run(commands[mb]))
        for command in commands.values():
            os.remove(command[3])
        result = []
        for mb in sizes:
            wall = statistics.median(r["wall"] for r in samples[mb])
            result.append({"mb": mb, "rounds": rounds, "wall": wall, "wall_per_mb": wall / mb,
                           "rss_kib": max(r["rss_kib"] for r in samples[mb])})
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


def print_comparison(result):
    print(f"\n{result['kind']} corpus: {result['bytes']:,} bytes in, {result['output_bytes']:,} "
          f"bytes out of gb2utf8; medians of {result['rounds']} alternating rounds")
    print(f"  {'command':<16} {'wall s':>8} {'cpu s':>8} {'peak RSS':>10} {'wall/iconv':>11} "
          f"{'cpu/iconv':>10}")
    base = result["rows"].get("iconv")
    for name, row in result["rows"].items():
        ratios = ("", "")
        if base:
            ratios = (f"{row['wall'] / base['wall']:.2f}", f"{row['cpu'] / base['cpu']:.2f}")
        print(f"  {name:<16} {row['wall']:8.3f} {row['cpu']:8.3f} "
              f"{row['rss_kib'] / 1024:7.1f} MiB {ratios[0]:>11} {ratios[1]:>10}")
    for name, text in result["agreement"].items():
        print(f"  output: {text}" if name == "note" else f"  output of {name}: {text}")


def print_linearity(rows):
    print("\ngb2utf8 on hanzi corpora of growing size (medians):")
    print(f"  {'size':>8} {'rounds':>6} {'wall s':>8} {'s per MB':>9} {'peak RSS':>10}")
    for row in rows:
        print(f"  {row['mb']:>5g} MB {row['rounds']:>6} {row['wall']:8.3f} "
              f"{row['wall_per_mb'] * 1000:6.2f} ms {row['rss_kib'] / 1024:7.1f} MiB")
    per_mb = [r["wall_per_mb"] for r in rows]
    spread = (max(per_mb) - min(per_mb)) / min(per_mb)
    print(f"  spread of wall time per MB: {spread * 100:.1f}%")


def summary(saved_path, core_path):
    with open(saved_path) as f:
        saved = json.load(f)
    lines = []

    def target(ok, text):
        lines.append(f"  [{'met' if ok else 'MISSED'}] {text}")

    hanzi = next((c for c in saved["comparisons"] if c["kind"] == "hanzi"), None)
    if hanzi and "iconv" in hanzi["rows"]:
        rows = hanzi["rows"]
        ratio = rows["gb2utf8"]["wall"] / rows["iconv"]["wall"]
        floor = rows["512-byte writes"]["wall"] / rows["iconv"]["wall"]
        target(ratio <= 0.8, f"gb2utf8 wall time {ratio:.2f} x iconv's on the "
                             f"{hanzi['mb']:g} MB hanzi corpus (at most 0.80); the 512-byte "
                             f"writes alone take {floor:.2f} x")
    rss = [r["rows"]["gb2utf8"]["rss_kib"] for r in saved["comparisons"]]
    rss += [r["rss_kib"] for r in saved.get("linearity", [])]
    target(max(rss) <= 4 * 1024, f"gb2utf8 peak RSS {max(rss) / 1024:.1f} MiB over every run "
                                 f"(at most 4 MiB)")
    linear = saved.get("linearity", [])
    if len(linear) >= 2 and linear[0]["mb"] < 10:
        lines.append("  [not judged] linearity: the smallest corpus is under 10 MB, where the "
                     "start of the program weighs")
    elif len(linear) >= 2:
        per_mb = [r["wall_per_mb"] for r in linear]
        spread = (max(per_mb) - min(per_mb)) / min(per_mb)
        sizes = ", ".join(f"{r['mb']:g}" for r in linear)
        target(spread <= 0.10, f"wall time per MB within {spread * 100:.1f}% over {sizes} MB "
                               f"(at most 10%)")
    if core_path and os.path.exists(core_path):
        with open(core_path) as f:
            core = json.load(f)
        for b in core["benchmarks"]:
            if b["name"].startswith("Core/hanzi"):
                rate = b["bytes_per_second"] / 1e9
                target(rate >= 1.0, f"in-memory core {rate:.2f} GB/s on the hanzi corpus "
                                    f"(at least 1 GB/s)")
            if b["name"].startswith("Walk/hanzi"):
                lines.append(f"  (the loop's steps alone, Walk/hanzi: "
                             f"{b['bytes_per_second'] / 1e9:.2f} GB/s)")
    print("\nTargets:")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--mb", type=float, default=float(os.environ.get("BENCH_MB", 100)))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 5)))
    parser.add_argument("--linear", action="store_true",
                        default=os.environ.get("BENCH_LINEAR", "0") not in ("", "0"))
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PATH")
    parser.add_argument("--summary", nargs=2, metavar=("RESULTS_JSON", "CORE_JSON"))
    args = parser.parse_args()
    if args.summary:
        summary(*args.summary)
        return
    if args.rounds < 5:
        print(f"note: {args.rounds} rounds (the figures in RESULTS.md take at least 5)")

    bench = Bench(args)
    info = machine()
    print(f"machine: {info['model']}, {info['cpus']} CPUs ({info['usable']} usable"
          f"{info['quota']}), Linux {info['kernel']}; {info['date']}")
    if not bench.uconv:
        print("note: uconv is absent (Debian package icu-devtools); its row is left out")

    comparisons = []
    for kind in KINDS:
        result = bench.compare(kind, args.mb)
        print_comparison(result)
        comparisons.append(result)
    failed = [c["kind"] for c in comparisons
              if c["agreement"].get("gb2utf8", "same as iconv") != "same as iconv"]

    sizes = [args.mb / 10, args.mb] + ([args.mb * 10] if args.linear else [])
    linearity = bench.linearity(sizes)
    print_linearity(linearity)
    if not args.linear:
        print(f"  ({args.mb * 10:g} MB only with BENCH_LINEAR=1)")

    saved = os.path.join(bench.build, "compare.json")
    with open(saved, "w") as f:
        json.dump({"machine": info, "comparisons": comparisons, "linearity": linearity}, f,
                  indent=1)
    if failed:
        raise SystemExit(f"gb2utf8's output differs from iconv's on: {', '.join(failed)}")


if __name__ == "__main__":
    main()
