#!/usr/bin/env bash
# Benchmarks, in one command: builds a Release build of its own, serves
# generated media from a loopback server and measures notification-host and
# the extension against curl (wall time, memory, bytes written), the intake
# latency (Google Benchmark) and the staging of the download; then the push
# server: h2load against it and against nghttpd with the same settings, a warm
# push's time to its shown line against curl -o, and one extension process
# reused for push after push (bench/server_bench.py). See bench/RESULTS.md
# for what it reports.
#
#   bench/run.sh           9 repetitions; rewrites bench/RESULTS.md
#   bench/run.sh --quick   3 repetitions; rewrites bench/RESULTS.md
#   bench/run.sh --smoke   tiny files, 1 repetition; the report goes to a
#                          temporary file, bench/RESULTS.md is left alone
#   bench/run.sh --one-shot [--quick|--smoke]
#                          notification-host and the extension only (sections
#                          1 to 4): the server's sections and goals in
#                          bench/RESULTS.md are kept as they are
#   bench/run.sh --server [--quick|--smoke]
#                          the push server only (sections 5 to 7): the other
#                          sections of bench/RESULTS.md are kept as they are
#   bench/run.sh --big-log [--quick|--smoke]
#                          a push log of 1,000,000 pushes: the server's start
#                          on it, the inbox API's filters and the inbox page
#                          (section 8 of bench/RESULTS.md, the rest kept)
#   bench/run.sh --restarts [--quick|--smoke]
#                          kill -9 ten times under load (section 9), from a
#                          test build of its own (build-bench/bench-work)
#   bench/run.sh --million [--quick|--smoke]
#                          1,000,000 pushes (5 % alert pushes with a 100 KB
#                          attachment) through h2load and the node client at
#                          once, with retention on: the footprint every
#                          100,000 and every 200 delivered once (section 10)
#
# BENCH_BUILD_DIR names the build folder (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
part=all
for option in "$@"; do
  case "$option" in
    --quick) mode=quick ;;
    --smoke) mode=smoke ;;
    --one-shot) part=one-shot ;;
    --server) part=server ;;
    --big-log) part=big-log ;;
    --restarts) part=restarts ;;
    --million) part=million ;;
    *)
      echo "usage: bench/run.sh [--one-shot|--server|--big-log|--restarts|--million] [--quick|--smoke]" >&2
      exit 2
      ;;
  esac
done

started=$(date +%s)
scripts/setup.sh
build=${BENCH_BUILD_DIR:-build-bench}
# A build of its own is a Release build without the tests. A smoke run may be
# pointed at a build that is there already (CI points it at the suite's,
# BENCH_BUILD_DIR=build): that build keeps its type and its tests, and only
# the benchmarks are added to it.
config=(-DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF)
if [[ $mode == smoke && -f "$build/CMakeCache.txt" ]]; then
  config=()
fi
cmake -S . -B "$build" -G Ninja "${config[@]}" -DQB_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target quillobraneNotification notification-host notification-host-serve \
  qb-bench-server qb-bench-driver qb-bench-startup qb-bench-intake qb-bench-push
# Freshly linked files sit in the page cache as dirty pages until they are
# written back, and smaps counts a dirty page cache page mapped by one
# process as Private_Dirty: write them out, so that the executables' own
# pages are not taken for the process's private memory.
sync "$build"/quillobraneNotification.appex/* "$build"/notification-host "$build"/notification-host-serve \
  "$build"/bench/qb-bench-*

if [[ $mode == smoke ]]; then
  out=$(mktemp "${TMPDIR:-/tmp}/bench-results.XXXXXX.md")
else
  out=bench/RESULTS.md
fi
if [[ $mode == smoke && $part != all && -f bench/RESULTS.md ]]; then
  cp bench/RESULTS.md "$out"  # the other part to keep
fi
case "$part" in
  big-log | restarts | million)
    python3 bench/long_runs.py --build "$build" --source "$PWD" --mode "$mode" --part "$part" \
      --out "$out"
    ;;
  *) python3 bench/bench.py --build "$build" --mode "$mode" --part "$part" --out "$out" ;;
esac
if [[ $mode == smoke ]]; then
  rm -f "$out"
fi
echo "bench: $mode run ($part) done in $(($(date +%s) - started)) s"
