#!/usr/bin/env bash
# make bench: a Release build in build-bench, the seeded corpora (cached in build-bench/corpus),
# the comparison of gb2utf8 with the system's converters (four corpora, many small files, the
# filter forms, linearity), the Google Benchmark of the conversion loop and of the start, and
# the targets.
#
# Environment:
#   BENCH_MB      corpus size in megabytes of 1,000,000 bytes (default 100); a small size such
#                 as BENCH_MB=1 checks that everything builds and runs without timing much
#   BENCH_ROUNDS  alternating rounds of the comparison (default 5)
#   BENCH_LINEAR  1 adds a corpus of 10 x BENCH_MB (1 GB by default) to the linearity check
#   BENCH_FILTER_MB    size of the filter forms' corpus, at most BENCH_MB (default 10)
#   BENCH_SMALL_FILES  files of 10 KB in the many-small-files runs (default 1000; 0 leaves
#                      them out)
#   BENCH_BUILD   build directory (default build-bench)
#   BENCH_TREE_SMALL, BENCH_TREE_LARGE, BENCH_TREE_LARGE_MB, BENCH_TREE_SERIES: the trees of
#                 gb2utf8-tree's part, BENCH_TREE_BASELINE an older gb2utf8-tree to time
#                 --in-place beside (see bench/tree_bench.py)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD:-build-bench}
export BENCH_MB=${BENCH_MB:-100}
export BENCH_ROUNDS=${BENCH_ROUNDS:-5}
export BENCH_LINEAR=${BENCH_LINEAR:-0}
jobs=$(nproc 2>/dev/null || echo 2)
# Called from make, the inner builds would otherwise announce every directory they enter.
unset MAKEFLAGS MFLAGS MAKELEVEL

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DGB2UTF8_BENCH=ON -DGB2UTF8_TESTS=OFF \
  -DGB2UTF8_WERROR="${WERROR:-OFF}"
cmake --build "$build" -j "$jobs" --target gb2utf8 make-corpus write-floor run-measured run-series core_benchmark
# gb2utf8-tree, where the build has it (CLI11 and nlohmann-json installed).
if cmake --build "$build" --target help | grep 'gb2utf8-tree$' >/dev/null; then
  cmake --build "$build" -j "$jobs" --target gb2utf8-tree
fi

python3 bench/compare.py --build "$build"

echo
"$build/bench/core_benchmark" --benchmark_out="$build/core_benchmark.json" \
  --benchmark_out_format=json

python3 bench/compare.py --summary "$build/compare.json" "$build/core_benchmark.json"

python3 bench/tree_bench.py --build "$build"
