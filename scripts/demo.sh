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

# A local certificate authority and the media server's certificate for
# 127.0.0.1, both for a day: the demo's media goes over https, as a device
# wants it, without a certificate from a public CA.
if ! {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=notification demo CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$work/server.key" -out "$work/server.csr" &&
    printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
      "extendedKeyUsage=serverAuth" >"$work/server.ext" &&
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem"
} >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log" >&2
  echo "demo: the local certificate authority could not be made (above)" >&2
  exit 1
fi

# The media server: port 0 lets the system pick a free port, which the server
# prints on its first line.
python3 -u -c '
import functools, http.server, ssl, sys
folder, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("Serving HTTPS on 127.0.0.1 port %d" % server.server_address[1], flush=True)
server.serve_forever()
' examples/media "$work/server.pem" "$work/server.key" >"$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^Serving HTTPS on .* port \([0-9][0-9]*\).*/\1/p' "$work/server.log")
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

media=https://127.0.0.1:$port
# The demo's own lines go to stderr, so that --json output can be piped on.
echo "Serving examples/media at $media; delivering $payload:" >&2
echo >&2
sed "s|{{MEDIA}}|$media|g" "$payload" >"$work/payload.json"
status=0
"$build/notification-host" --ca-file "$work/ca.pem" "$@" "$work/payload.json" || status=$?
exit "$status"
