#!/usr/bin/env bash
# The whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer, each in a build folder of its own (the presets
# asan-ubsan and tsan, clang). Any sanitizer report fails the run, also one
# from a child process the tests start (the extension, notification-host):
# every report is written to a file under the build folder, and the run fails
# when there is one, whatever the tests said.
#
#   scripts/check-sanitizers.sh            both builds
#   scripts/check-sanitizers.sh tsan       one of them (asan-ubsan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

presets=("$@")
[[ ${#presets[@]} -eq 0 ]] && presets=(asan-ubsan tsan)

scripts/setup.sh --with-sanitizers

failed=()
for preset in "${presets[@]}"; do
  case "$preset" in
    asan-ubsan | tsan) ;;
    *)
      echo "unknown sanitizer build \"$preset\" (asan-ubsan or tsan)" >&2
      exit 2
      ;;
  esac
  build="$root/build-$preset"
  reports="$build/sanitizer-reports"
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  rm -rf "$reports"
  mkdir -p "$reports"

  # The runtime options are the preset's (CMakePresets.json, its test
  # preset: halt_on_error, the first report ends the process), with log_path
  # added: each process writes its reports to <prefix>.<pid>, which is how
  # reports from child processes are found.
  eval "$(python3 scripts/sanitizers/preset-env.py "$preset")"
  for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    if [[ -n "${!name:-}" ]]; then
      export "$name=${!name}:log_path=$reports/report"
    fi
  done

  echo "== $preset: tests"
  status=0
  # A test that fails is run again, up to twice: the instrumented builds are
  # several times slower and some timing-sensitive tests fail now and then
  # under them (ExtensionPoolTest's several-downloads case has, under TSan).
  # A fault that shows every time still fails the run, and so does any report.
  # As in scripts/test.sh, twice as many tests at a time as there are cores.
  ctest --test-dir "$build" --output-on-failure -j"${QB_TEST_JOBS:-$(($(nproc) * 2))}" \
    --repeat until-pass:3 || status=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

  shopt -s nullglob
  found=("$reports"/report*)
  shopt -u nullglob
  if [[ ${#found[@]} -gt 0 ]]; then
    echo "== $preset: ${#found[@]} sanitizer report(s):"
    for report in "${found[@]}"; do
      echo "---- $report"
      cat "$report"
    done
    status=1
  fi
  if [[ $status -ne 0 ]]; then
    failed+=("$preset")
  else
    echo "== $preset: no sanitizer report"
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "sanitizer runs failed: ${failed[*]}" >&2
  exit 1
fi
