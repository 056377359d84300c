#!/usr/bin/env bash
# One rich notification end to end, from a fresh clone: installs what is
# missing, builds notification-host and the extension bundle (release), serves
# examples/media over https on loopback, with a certificate from a local
# certificate authority made here with openssl, and delivers an example
# payload; notification-host trusts that CA through --ca-file.
#
#   scripts/demo.sh [EXAMPLE] [notification-host options...]
#
# EXAMPLE names a payload in examples/ (image, gif, video, audio, fallback;
# default image). Its "{{MEDIA}}" placeholder becomes the media server's
# address, https://127.0.0.1:<a free port>. Options such as --json or
# --verbose go to notification-host. The build goes to build-release/
# (BUILD_DIR to change it).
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
media_pid=
cleanup() {
  if [[ -n $media_pid ]]; then
    kill "$media_pid" 2>/dev/null || true
    wait "$media_pid" 2>/dev/null || true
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

# The media, over https from a local certificate authority (media, media_ca,
# media_pid).
source scripts/https-media.sh
start_https_media "$work"

# The demo's own lines go to stderr, so that --json output can be piped on.
echo "Serving examples/media at $media; delivering $payload:" >&2
echo >&2
sed "s|{{MEDIA}}|$media|g" "$payload" >"$work/payload.json"
status=0
"$build/notification-host" --ca-file "$media_ca" "$@" "$work/payload.json" || status=$?
exit "$status"
