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
# Warnings are errors in CI (CI=true) or with QB_WERROR=ON.
werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_WERROR="${QB_WERROR:-$werror}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
