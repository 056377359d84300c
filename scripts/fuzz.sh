#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/, the preset "fuzz": clang with
# AddressSanitizer and UndefinedBehaviorSanitizer) for SECONDS each, one after
# the other, starting from its seed corpus in fuzz/corpus/<name>/ and its
# dictionary in fuzz/dict/<name>.dict. New inputs go to
# build-fuzz/corpus/<name>/, kept between runs; a crash, a leak, a timeout or
# a sanitizer report fails the run, and the input that caused it is written to
# build-fuzz/artifacts/<name>/ with the command that replays it.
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
build="$root/build-fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets <"$build/fuzz/targets.txt"
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

summary=()
failed=()
for name in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$name"
  seeds="$root/fuzz/corpus/$name"
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/fuzz-$name.log"
  if [[ ! -x "$binary" || ! -d "$seeds" ]]; then
    echo "no fuzz target \"$name\"" >&2
    exit 2
  fi
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
    -close_fd_mask=3 -artifact_prefix="$artifacts/")
  [[ -f "$root/fuzz/dict/$name.dict" ]] && options+=(-dict="$root/fuzz/dict/$name.dict")

  echo "== fuzz_$name: $seconds s"
  status=0
  "$binary" "${options[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  size=$(find "$corpus" -type f | wc -l)
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$log"
    shopt -s nullglob
    for artifact in "$artifacts"/*; do
      echo "reproduce: $binary $artifact"
    done
    shopt -u nullglob
    failed+=("$name")
    summary+=("fuzz_$name: FAILED (exit $status) after ${runs:-?} runs")
  else
    summary+=("fuzz_$name: ${runs:-?} runs, corpus of $size inputs")
  fi
done

echo "== fuzzing, $seconds s per target:"
printf '  %s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
