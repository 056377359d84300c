#!/usr/bin/env bash
# Set-up, build and the whole test suite, from a fresh clone.
set -euo pipefail
cd "$(dirname "$0")/.."
# --with-browser: the preview tests run in headless Chromium.
scripts/setup.sh --with-browser
# The npm APNs client one server test sends with, pinned by its lock file;
# without node that test is skipped.
if command -v npm >/dev/null; then
  npm ci --prefix tests/server/npm-client --no-audit --no-fund --loglevel=error
fi
build=${BUILD_DIR:-build}
# Warnings are errors in CI (CI=true) or with QB_WERROR=ON. CI builds with
# line tables only (-g1): full debug information takes a third of the build's
# time, and CI only needs file and line in a backtrace.
werror=OFF
ci_flags=()
if [[ "${CI:-}" == true ]]; then
  werror=ON
  ci_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_WERROR="${QB_WERROR:-$werror}" "${ci_flags[@]}" >/dev/null
cmake --build "$build"
status=0
# Test names that hold from one build to the next (for `ctest -R` and ctest's
# timings) and fit a line: no parameter's bytes, no bare case numbers.
tests/check-test-names.py "$build" || status=1
# The suite runs with TMPDIR set to a fresh folder of its own, which must be
# empty afterwards: every test works under a folder it removes.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qb-suite-XXXXXX")
chmod 711 "$scratch"  # tests that run a child as another user reach their folders through it
# Twice as many tests at a time as there are cores (QB_TEST_JOBS sets how
# many): most tests spend their time waiting on servers and child processes.
jobs=${QB_TEST_JOBS:-$(($(nproc) * 2))}
TMPDIR=$scratch ctest --test-dir "$build" --output-on-failure -j"$jobs" || status=$?
if [[ -n "$(ls -A "$scratch")" ]]; then
  echo "test.sh: the suite left these in its temporary folder:" >&2
  find "$scratch" -mindepth 1 -maxdepth 2 | sed "s|^$scratch/|  |" >&2
  status=1
fi
rm -rf "$scratch"
exit "$status"
