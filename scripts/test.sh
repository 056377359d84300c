#!/usr/bin/env bash
# Set-up, build and the whole test suite, from a fresh clone.
set -euo pipefail
cd "$(dirname "$0")/.."
# --with-browser: the preview tests run in headless Chromium.
scripts/setup.sh --with-browser
build=${BUILD_DIR:-build}
# QB_WERROR=ON makes warnings errors, as CI should once the tests build
# without warnings.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_WERROR="${QB_WERROR:-OFF}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
