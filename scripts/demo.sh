#!/usr/bin/env bash
# One rich notification end to end, from a fresh clone: installs what is
# missing, builds notification-host and the extension bundle (release), serves
# examples/media over HTTP on loopback and delivers an example payload.
#
#   scripts/demo.sh [EXAMPLE] [notification-host options...]
#
# EXAMPLE names a payload in examples/ (image, gif, video, audio, fallback;
# default image). Its "{{MEDIA}}" placeholder becomes the media server's
# address, http://127.0.0.1:<a free port>. Options such as --json or --verbose
# go to notification-host. The build goes to build-release/ (BUILD_DIR to
# change it).
set -euo pipefail
cd "$(dirname "$0")/.."

example=image
if [[ $# -gt 0 && $1 != -* ]]; then
  example=$1
  shift
fi
payload=examples/$example.json
if [[ ! -f $payload ]]; then
  names=$(cd examples && ls -- *.json | sed 's/\.json$//' | tr '\n' ' ')
  echo "demo: there is no example \"$example\"; pick one of: $names" >&2
  exit 2
fi

# As root the set-up installs what is missing; otherwise it prints the
# apt-get line to run and stops.
bash scripts/setup.sh

build=${BUILD_DIR:-build-release}
work=$(mktemp -d "${TMPDIR:-/tmp}/notification-demo-XXXXXX")
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Building notification-host and the extension bundle in $build/ ..." >&2
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF &&
  cmake --build "$build" --target notification-host; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "demo: the build failed (above)" >&2
  exit 1
fi

# The media server: port 0 lets the system pick a free port, which the server
# prints on its first line.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory examples/media \
  >"$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^Serving HTTP on .* port \([0-9][0-9]*\).*/\1/p' "$work/server.log")
  [[ -n $port ]] && break
  if ! kill -0 "$server" 2>/dev/null; then
    cat "$work/server.log" >&2
    echo "demo: the media server did not start" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ -z $port ]]; then
  echo "demo: the media server did not say its port" >&2
  exit 1
fi

media=http://127.0.0.1:$port
# The demo's own lines go to stderr, so that --json output can be piped on.
echo "Serving examples/media at $media; delivering $payload:" >&2
echo >&2
sed "s|{{MEDIA}}|$media|g" "$payload" >"$work/payload.json"
status=0
"$build/notification-host" "$@" "$work/payload.json" || status=$?
exit "$status"
