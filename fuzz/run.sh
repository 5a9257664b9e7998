#!/usr/bin/env bash
# Builds the fuzzers in build-fuzz (clang++, AddressSanitizer and UndefinedBehaviorSanitizer
# over the whole build) and runs them.
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]   every seed and regression file once, then SECONDS
#                                            (60 by default) of fuzzing for each target
#   bash fuzz/run.sh --smoke [TARGET...]     the same with 10 seconds, from a fresh copy of the
#                                            committed corpus (for CI)
#
# Fuzzing works on a copy of fuzz/corpus/<target>/ in build-fuzz/fuzz-work/<target>/corpus/, so
# new inputs never enter the committed corpus. A crash is minimized into
# fuzz/regressions/<target>/, where every later run replays it. Exits nonzero on any finding.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."

build=build-fuzz
all_targets=(fuzz_conversion fuzz_qualify fuzz_line_reader fuzz_command fuzz_classify)

smoke=0
seconds=60
if [[ ${1:-} == --smoke ]]; then
  smoke=1
  seconds=10
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "run.sh: no fuzzer named $t" >&2; exit 2; }
done

# Longest input each fuzzer is given.
max_len() {
  case $1 in
    fuzz_qualify) echo 512 ;;
    fuzz_command) echo 1024 ;;
    *) echo 8192 ;;
  esac
}

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGB2UTF8_FUZZ=ON -DGB2UTF8_TESTS=OFF -DGB2UTF8_BENCH=OFF -DGB2UTF8_WERROR="${WERROR:-OFF}" \
  -DCMAKE_CXX_FLAGS="$sanitizers -fno-omit-frame-pointer" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  work="$build/fuzz-work/$t"
  regressions="fuzz/regressions/$t"
  mkdir -p "$work/artifacts"

  # Every committed input once: the seeds and the crashes found before.
  replay=(fuzz/corpus/"$t"/*)
  replay+=("$regressions"/*)
  echo "== $t: ${#replay[@]} committed inputs"
  if [[ ${#replay[@]} -gt 0 ]] && ! "$exe" "${replay[@]}" >"$work/replay.log" 2>&1; then
    grep -E "^Running: |FINDING|ERROR|SUMMARY" "$work/replay.log" | tail -n 20 >&2 || true
    echo "== $t: a committed input fails (log: $work/replay.log)" >&2
    failed+=("$t")
    continue
  fi

  [[ $smoke -eq 1 ]] && rm -rf "$work/corpus"
  mkdir -p "$work/corpus"
  for seed in fuzz/corpus/"$t"/*; do cp -n "$seed" "$work/corpus/"; done
  rm -f "$work/artifacts"/*

  echo "== $t: fuzzing for $seconds s"
  status=0
  "$exe" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" \
    >"$work/fuzz.log" 2>&1 || status=$?
  grep -E "^#[0-9]+[[:space:]]+DONE" "$work/fuzz.log" | tail -n 2 || true
  if [[ $status -eq 0 ]]; then continue; fi

  failed+=("$t")
  grep -E "FINDING|ERROR|SUMMARY|^(expected|got|name|qualified|text|tail)" "$work/fuzz.log" |
    head -n 20 >&2 || true
  mkdir -p "$regressions"
  for artifact in "$work/artifacts"/*; do
    [[ -f $artifact ]] || continue
    kept="$regressions/$(basename "$artifact")"
    if [[ $(basename "$artifact") == crash-* ]]; then
      "$exe" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$kept" "$artifact" \
        >"$work/minimize.log" 2>&1 || true
    fi
    [[ -f $kept ]] || cp "$artifact" "$kept"
    echo "== $t: finding kept in $kept (log: $work/fuzz.log)" >&2
  done
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
