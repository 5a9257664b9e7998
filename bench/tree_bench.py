#!/usr/bin/env python3
"""Times gb2utf8-tree against iconv run once per file through xargs, on trees of GB2312 files.

  small   BENCH_TREE_SMALL files (2,000 by default) of about 4 KB, cut at line ends from a
          seeded hanzi corpus, in one folder
  large   BENCH_TREE_LARGE files (20 by default) of BENCH_TREE_LARGE_MB megabytes each (50 by
          default, at most BENCH_MB / 2), seeded hanzi corpora

Each set is converted, round after round (BENCH_ROUNDS, alternating), by

  gb2utf8-tree   gb2utf8-tree -q SRC DST (-j: the CPUs)
  iconv          find . -type f -print0 | xargs -0 -P$(nproc) -I{} iconv -f GB18030 -t UTF-8 -o DST/{} {}
                 run in SRC: what users do today, one iconv process per file

and every output of both is compared byte for byte (the hanzi corpora hold only codes that both
map alike; a difference fails the run). The small set is also copied by

  cp -r          cp -r SRC/. DST: the floor of writing the same files

and converted in place (each round on a fresh copy of the set, made untimed):

  --in-place     gb2utf8-tree -q --in-place COPY: outputs flushed to the disk in batches before
                 they replace their files
  unflushed      gb2utf8-tree -q SRC DST over DST's older outputs: the same temporaries renamed
                 over the same number of files, with no flush, as --in-place did before it
                 flushed; BENCH_TREE_BASELINE may name an older gb2utf8-tree whose --in-place
                 is timed beside it The figures are median wall times, the ratio of
gb2utf8-tree's to iconv's, and gb2utf8-tree's peak resident memory (ru_maxrss through
run-measured). Then: the time per file of gb2utf8-tree on 100, 1,000 and 10,000 small files
(BENCH_TREE_SERIES), and its scaling with -j from 1 to the CPUs on both sets.

Goals: <= 0.2 x iconv and <= 0.8 x cp -r on the small files, <= 0.3 x iconv on the large ones,
--in-place <= 1.5 x unflushed, memory <= 64 MiB at -j = the CPUs, the time per file not rising
with the count (each step at most 1.2 x the one before).

usage: tree_bench.py --build BUILD
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

MIB = 1024 * 1024


def run_measured(build, argv, cwd=None):
    report = subprocess.run([os.path.join(build, "bench", "run-measured"), "-", "-", *argv],
                            cwd=cwd, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    status, rss_kib = int(report[0]), int(report[4])
    if status != 0:
        raise SystemExit(f"tree bench: {' '.join(argv)} ended with status {status}")
    return {"wall": float(report[1]), "cpu": float(report[2]) + float(report[3]),
            "rss_kib": rss_kib}


class TreeBench:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.tree = os.path.join(self.build, "tree", "gb2utf8-tree")
        self.table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                                  "AllChar.txt")
        self.work = os.path.join(self.build, "tree-bench")
        self.corpus_dir = os.path.join(self.build, "corpus", "tree")
        self.rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
        self.cpus = len(os.sched_getaffinity(0))
        mb = float(os.environ.get("BENCH_MB", "100"))
        self.small_count = int(os.environ.get("BENCH_TREE_SMALL", "2000"))
        self.large_count = int(os.environ.get("BENCH_TREE_LARGE", "20"))
        self.large_mb = float(os.environ.get("BENCH_TREE_LARGE_MB", str(min(50.0, mb / 2))))
        self.series = [int(n) for n in
                       os.environ.get("BENCH_TREE_SERIES", "100,1000,10000").split(",")]
        os.makedirs(self.corpus_dir, exist_ok=True)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)

    def corpus(self, mb, seed):
        path = os.path.join(self.corpus_dir, f"hanzi-{mb:g}-{seed}.gb")
        if not os.path.exists(path):
            subprocess.run([os.path.join(self.build, "bench", "make-corpus"), "hanzi", path,
                            f"{mb:g}", str(seed)], check=True)
        return path

    def small_tree(self, count):
        folder = os.path.join(self.work, f"small-{count}")
        if os.path.isdir(folder):
            return folder
        os.makedirs(folder)
        with open(self.corpus(max(1.0, count * 4100 / 1e6 * 1.1), 11), "rb") as f:
            text = f.read()
        at = 0
        for n in range(count):
            end = text.find(b"\n", at + 4000)
            end = len(text) if end < 0 else end + 1
            with open(os.path.join(folder, f"file {n:05}.txt"), "wb") as out:
                out.write(text[at:end])
            at = end if end < len(text) else 0
        return folder

    def large_tree(self):
        folder = os.path.join(self.work, "large")
        os.makedirs(folder)
        for n in range(self.large_count):
            os.link(self.corpus(self.large_mb, 100 + n), os.path.join(folder, f"part {n:02}.txt"))
        return folder

    def tree_argv(self, source, dest, jobs=None):
        return [self.tree, "-q", "--table", self.table, "-j", str(jobs or self.cpus), source, dest]

    def iconv_argv(self, dest):
        return ["sh", "-c", "find . -type f -print0 | xargs -0 -P$(nproc) -I{} "
                f"iconv -f GB18030 -t UTF-8 -o '{dest}'/{{}} {{}}"]

    def fresh(self, name):
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder

    def compare_outputs(self, source, ours, theirs):
        names = sorted(os.listdir(source))
        differ = [name for name in names
                  if not same_file(os.path.join(ours, name), os.path.join(theirs, name))]
        if differ:
            raise SystemExit(f"tree bench: {len(differ)} of {len(names)} outputs differ from "
                             f"iconv's, first {differ[0]}")
        return len(names)

    def versus(self, label, source, with_cp=False):
        names = ["gb2utf8-tree", "iconv"] + (["cp -r"] if with_cp else [])
        timings = {name: [] for name in names}
        rss = []
        for round_number in range(self.rounds + 1):
            order = names if round_number % 2 == 0 else names[::-1]
            for name in order:
                dest = self.fresh(f"{label}-{name}".replace(" ", ""))
                if name == "gb2utf8-tree":
                    result = run_measured(self.build, self.tree_argv(source, dest))
                    rss.append(result["rss_kib"])
                elif name == "iconv":
                    result = run_measured(self.build, self.iconv_argv(dest), cwd=source)
                else:
                    result = run_measured(self.build, ["cp", "-r", source + "/.", dest])
                if round_number > 0:  # the first round warms the cache and checks the outputs
                    timings[name].append(result["wall"])
            if round_number == 0:
                compared = self.compare_outputs(source, os.path.join(self.work, f"{label}-gb2utf8-tree"),
                                                os.path.join(self.work, f"{label}-iconv"))
        medians = {name: statistics.median(values) for name, values in timings.items()}
        row = {"files": compared, "tree_s": medians["gb2utf8-tree"], "iconv_s": medians["iconv"],
               "ratio": medians["gb2utf8-tree"] / medians["iconv"],
               "tree_rss_mib": max(rss) / 1024}
        if with_cp:
            row["cp_s"] = medians["cp -r"]
            row["cp_ratio"] = medians["gb2utf8-tree"] / medians["cp -r"]
        return row

    def in_place(self, source):
        """--in-place against the same writes unflushed, each round on fresh copies."""
        baseline = os.environ.get("BENCH_TREE_BASELINE")
        names = ["--in-place", "unflushed"] + (["baseline"] if baseline else [])
        timings = {name: [] for name in names}
        outputs = self.fresh("in-place-outputs")
        run_measured(self.build, self.tree_argv(source, outputs))
        for round_number in range(self.rounds + 1):
            order = names if round_number % 2 == 0 else names[::-1]
            for name in order:
                copy = os.path.join(self.work, "in-place-copy")
                shutil.rmtree(copy, ignore_errors=True)
                if name == "unflushed":
                    shutil.copytree(outputs, copy)
                    argv = self.tree_argv(source, copy)
                else:
                    shutil.copytree(source, copy)
                    program = baseline if name == "baseline" else self.tree
                    argv = [program, "-q", "--table", self.table, "-j", str(self.cpus),
                            "--in-place", copy]
                os.sync()  # each round starts with nothing of the others' left to write
                result = run_measured(self.build, argv)
                if name != "unflushed" and round_number == 0:
                    self.compare_outputs(source, copy, outputs)
                if round_number > 0:
                    timings[name].append(result["wall"])
        medians = {name: statistics.median(values) for name, values in timings.items()}
        row = {"in_place_s": medians["--in-place"], "unflushed_s": medians["unflushed"],
               "ratio": medians["--in-place"] / medians["unflushed"]}
        if baseline:
            row["baseline_s"] = medians["baseline"]
            row["baseline_ratio"] = medians["--in-place"] / medians["baseline"]
        return row

    def scaling(self, label, source):
        jobs = sorted({1, 2, 4, 8, self.cpus} & set(range(1, self.cpus + 1)))
        rows = []
        for j in jobs:
            walls = []
            for _ in range(max(1, self.rounds // 2)):
                dest = self.fresh(f"{label}-scaling")
                walls.append(run_measured(self.build, self.tree_argv(source, dest, j))["wall"])
            rows.append({"jobs": j, "wall_s": statistics.median(walls)})
        return rows

    def per_file(self):
        rows = []
        for count in self.series:
            source = self.small_tree(count)
            walls = []
            for _ in range(max(1, self.rounds)):
                dest = self.fresh("series")
                walls.append(run_measured(self.build, self.tree_argv(source, dest))["wall"])
            wall = statistics.median(walls)
            rows.append({"files": count, "wall_s": wall, "per_file_ms": wall / count * 1000})
        return rows


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MIB), fb.read(MIB)
            if x != y:
                return False
            if not x:
                return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    bench = TreeBench(args.build)
    if not os.path.exists(bench.tree):
        print("tree bench: gb2utf8-tree was not built (CLI11 or nlohmann-json missing); left out")
        return
    print(f"\ngb2utf8-tree against iconv per file through xargs -0 -P{bench.cpus} "
          f"({bench.rounds} rounds, median wall time; the machine may be shared and loaded)")
    small = bench.versus("small", bench.small_tree(bench.small_count), with_cp=True)
    large = bench.versus("large", bench.large_tree())
    for label, row, size in (("small", small, "4 KB"), ("large", large, f"{bench.large_mb:g} MB")):
        print(f"  {label}: {row['files']} files of {size}: gb2utf8-tree {row['tree_s']:.3f} s, "
              f"iconv {row['iconv_s']:.3f} s, ratio {row['ratio']:.3f}, gb2utf8-tree peak "
              f"{row['tree_rss_mib']:.1f} MiB; outputs identical")
    print(f"  small: cp -r {small['cp_s']:.3f} s, gb2utf8-tree / cp -r {small['cp_ratio']:.3f}")
    in_place = bench.in_place(os.path.join(bench.work, f"small-{bench.small_count}"))
    print(f"  in place, {bench.small_count} files of 4 KB: --in-place {in_place['in_place_s']:.3f} s, "
          f"unflushed {in_place['unflushed_s']:.3f} s, ratio {in_place['ratio']:.3f}" +
          (f"; the older program's --in-place {in_place['baseline_s']:.3f} s, ratio "
           f"{in_place['baseline_ratio']:.3f}" if "baseline_s" in in_place else ""))
    series = bench.per_file()
    print("  time per file, small files, -j " + str(bench.cpus) + ":")
    for row in series:
        print(f"    {row['files']:>6} files: {row['wall_s']:.3f} s, {row['per_file_ms']:.4f} ms a file")
    scaling = {label: bench.scaling(label, os.path.join(bench.work, folder))
               for label, folder in (("small", f"small-{bench.small_count}"), ("large", "large"))}
    for label, rows in scaling.items():
        base = rows[0]["wall_s"]
        print(f"  scaling with -j, {label} files: " + ", ".join(
            f"-j {row['jobs']}: {row['wall_s']:.3f} s ({base / row['wall_s']:.1f}x)" for row in rows))
    rising = [b for a, b in zip(series, series[1:]) if b["per_file_ms"] > 1.2 * a["per_file_ms"]]
    goals = [
        (small["ratio"] <= 0.2, f"small files: {small['ratio']:.3f} x iconv (goal <= 0.2)"),
        (small["cp_ratio"] <= 0.8, f"small files: {small['cp_ratio']:.3f} x cp -r (goal <= 0.8)"),
        (large["ratio"] <= 0.3, f"large files: {large['ratio']:.3f} x iconv (goal <= 0.3)"),
        (in_place["ratio"] <= 1.5,
         f"--in-place: {in_place['ratio']:.3f} x unflushed (goal <= 1.5)"),
        (max(small["tree_rss_mib"], large["tree_rss_mib"]) <= 64,
         f"memory at -j {bench.cpus}: {max(small['tree_rss_mib'], large['tree_rss_mib']):.1f} MiB "
         "(goal <= 64)"),
        (not rising, "time per file flat from " + f"{series[0]['files']} to {series[-1]['files']} files "
         "(no step above 1.2 x the one before)"),
    ]
    print("  goals:")
    for ok, text in goals:
        print(f"    [{'met' if ok else 'MISSED'}] {text}")
    with open(os.path.join(bench.build, "tree_bench.json"), "w") as f:
        json.dump({"small": small, "large": large, "in_place": in_place, "series": series,
                   "scaling": scaling,
                   "cpus": bench.cpus}, f, indent=1)
    shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
