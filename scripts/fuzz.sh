#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/, built in the preset "asan-ubsan": clang
# with AddressSanitizer and UndefinedBehaviorSanitizer, the build the suite's
# ASan run uses) for SECONDS each, two side by side (QB_FUZZ_JOBS sets how
# many), starting from its seed corpus in fuzz/corpus/<name>/ and its
# dictionary in fuzz/dict/<name>.dict, with the preset's sanitizer options.
# New inputs go to build-asan-ubsan/fuzz/corpus/<name>/, kept between runs; a
# crash, a leak, a timeout or a sanitizer report fails the run, and the input
# that caused it is written to build-asan-ubsan/fuzz/artifacts/<name>/ with
# the command that replays it.
#
#   scripts/fuzz.sh              60 s each
#   scripts/fuzz.sh 600          ten minutes each
#   scripts/fuzz.sh 60 url       only the named targets
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi

scripts/setup.sh --with-sanitizers
build="$root/build-asan-ubsan"
cmake --preset asan-ubsan >/dev/null
# Only the fuzz targets (after scripts/check-sanitizers.sh, nothing is left to
# build).
cmake --build --preset asan-ubsan --target fuzz_targets

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets <"$build/fuzz/targets.txt"
fi

# Files a target makes (the push log's database, the inbox target's log and
# attachments) go under the build folder.
export TMPDIR="$build/fuzz/tmp"
mkdir -p "$TMPDIR"
eval "$(python3 scripts/sanitizers/preset-env.py asan-ubsan)"

jobs=${QB_FUZZ_JOBS:-2}
results="$build/fuzz/results"
rm -rf "$results"
mkdir -p "$results"

# One target: its log in build-asan-ubsan/fuzz/fuzz-<name>.log, its summary line in
# $results/<name>.ok or .failed.
fuzz_one() {
  local name=$1
  local binary="$build/fuzz/fuzz_$name"
  local seeds="$root/fuzz/corpus/$name"
  local corpus="$build/fuzz/corpus/$name"
  local artifacts="$build/fuzz/artifacts/$name"
  local log="$build/fuzz/fuzz-$name.log"
  mkdir -p "$corpus" "$artifacts"
  local options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
    -close_fd_mask=3 -artifact_prefix="$artifacts/")
  [[ -f "$root/fuzz/dict/$name.dict" ]] && options+=(-dict="$root/fuzz/dict/$name.dict")
  local status=0
  "$binary" "${options[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  local runs size
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  size=$(find "$corpus" -type f | wc -l)
  if [[ $status -ne 0 ]]; then
    {
      echo "fuzz_$name: FAILED (exit $status) after ${runs:-?} runs"
      tail -n 60 "$log"
      shopt -s nullglob
      for artifact in "$artifacts"/*; do
        echo "reproduce: $binary $artifact"
      done
    } >"$results/$name.failed"
  else
    echo "fuzz_$name: ${runs:-?} runs, corpus of $size inputs" >"$results/$name.ok"
  fi
}

for name in "${targets[@]}"; do
  if [[ ! -x "$build/fuzz/fuzz_$name" || ! -d "$root/fuzz/corpus/$name" ]]; then
    echo "no fuzz target \"$name\"" >&2
    exit 2
  fi
done
running=0
for name in "${targets[@]}"; do
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz_$name: $seconds s"
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

failed=()
echo "== fuzzing, $seconds s per target, $jobs at a time:"
for name in "${targets[@]}"; do
  if [[ -f "$results/$name.failed" ]]; then
    failed+=("$name")
    sed -n '1p' "$results/$name.failed" | sed 's/^/  /'
  else
    sed 's/^/  /' "$results/$name.ok"
  fi
done
for name in "${failed[@]}"; do
  echo "---- fuzz_$name"
  tail -n +2 "$results/$name.failed"
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
