#!/usr/bin/env bash
# The push server end to end, from a fresh clone: installs what is missing,
# builds notification-host, its server and the extension bundle (release),
# serves examples/media over https on loopback, starts `notification-host
# serve` with a provider key of its own and sends an example payload to it
# with curl over HTTP/2, as a backend would send it to APNs. It prints the
# server's answer, the notification as the device showed it, and the inbox's
# address; the server keeps running until Ctrl-C so that the inbox can be
# looked at (--once: stop after the first notification was shown).
#
#   scripts/serve-demo.sh [EXAMPLE] [--once]
#
# EXAMPLE names a payload in examples/ (image, gif, video, audio, fallback;
# default image). The build goes to build-release/ (BUILD_DIR to change it);
# everything else (data folder, key, logs) to a temporary folder that is
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

example=image
once=false
for argument in "$@"; do
  case $argument in
    --once) once=true ;;
    -*)
      echo "serve-demo: unknown option $argument" >&2
      exit 2
      ;;
    *) example=$argument ;;
  esac
done
payload=examples/$example.json
if [[ ! -f $payload ]]; then
  names=$(cd examples && ls -- *.json | sed 's/\.json$//' | tr '\n' ' ')
  echo "serve-demo: there is no example \"$example\"; pick one of: $names" >&2
  exit 2
fi

bash scripts/setup.sh

build=${BUILD_DIR:-build-release}
work=$(mktemp -d "${TMPDIR:-/tmp}/push-server-demo-XXXXXX")
media_pid=
server_pid=
cleanup() {
  for pid in $server_pid $media_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Building notification-host, its server and the extension bundle in $build/ ..." >&2
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF &&
  cmake --build "$build" --target notification-host notification-host-serve; } \
  >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "serve-demo: the build failed (above)" >&2
  exit 1
fi

# Waits until `file` has a line matching `pattern` while process `pid` lives.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  for _ in $(seq 600); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$file" >&2
      echo "serve-demo: $what ended before it was ready (above)" >&2
      exit 1
    fi
    sleep 0.05
  done
  echo "serve-demo: $what did not get ready" >&2
  exit 1
}

# The media server, on a free port, over https from a local certificate
# authority (media, media_ca, media_pid) that the server's extension trusts
# through --ca-file.
source scripts/https-media.sh
start_https_media "$work"

# A provider key of our own, as a backend has one from its developer account:
# a P-256 key in PKCS#8, with a key id and a team id.
key_id=DEMOKEY001
team_id=DEMOTEAM01
openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null |
  openssl pkcs8 -topk8 -nocrypt -out "$work/AuthKey_$key_id.p8"
chmod 600 "$work/AuthKey_$key_id.p8"

"$build/notification-host" serve --json --listen 127.0.0.1:0 --inbox 127.0.0.1:0 \
  --data "$work/data" --key "$work/AuthKey_$key_id.p8" --key-id "$key_id" \
  --team-id "$team_id" --ca-file "$media_ca" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
wait_for_line "$work/server.out" '"event":"listening"' "$server_pid" "the push server"
listening=$(grep -m1 '"event":"listening"' "$work/server.out")
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$listening" "$1"; }
apns=$(field apns)
inbox=$(field inbox)
ca_file=$(field caFile)

# The provider token: a JWT signed with ES256, as an APNs client makes it.
token=$(python3 - "$work/AuthKey_$key_id.p8" "$key_id" "$team_id" <<'PYTHON'
import base64, json, subprocess, sys, time

key, key_id, team_id = sys.argv[1:4]
def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
signing_input = b64(json.dumps({"alg": "ES256", "kid": key_id}).encode()) + "." + \
    b64(json.dumps({"iss": team_id, "iat": int(time.time())}).encode())
der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=signing_input.encode(),
                     capture_output=True, check=True).stdout
# The DER signature is SEQUENCE { INTEGER r, INTEGER s }; a JWS wants r || s.
def integer(data, at):
    assert data[at] == 0x02
    length = data[at + 1]
    value = data[at + 2:at + 2 + length]
    return value.lstrip(b"\0").rjust(32, b"\0"), at + 2 + length
at = 3 if der[1] & 0x80 else 2
r, at = integer(der, at)
s, _ = integer(der, at)
print(signing_input + "." + b64(r + s))
PYTHON
)

sed "s|{{MEDIA}}|$media|g" "$payload" >"$work/payload.json"
device=8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f
echo "Serving examples/media at $media; the push server listens at $apns." >&2
echo "Sending $payload to device $device with curl over HTTP/2:" >&2
echo >&2
curl --silent --show-error --http2 --cacert "$ca_file" --include \
  -H "authorization: bearer $token" \
  -H 'apns-topic: com.quillobrane.app' -H 'apns-push-type: alert' -H 'apns-priority: 10' \
  --data-binary @"$work/payload.json" "$apns/3/device/$device" >&2
echo >&2

wait_for_line "$work/server.out" '"event":"shown"' "$server_pid" "the push server"
echo "Delivered through the extension; the device showed:" >&2
grep -m1 '"event":"shown"' "$work/server.out" | python3 -c '
import json, sys
shown = json.loads(sys.stdin.read())
for key in ("apnsId", "deviceToken", "title", "subtitle", "body"):
    if shown.get(key):
        print(f"  {key}: {shown[key]}")
for attachment in shown.get("attachments") or []:
    print("  attachment:", attachment.get("type"), attachment.get("size"), "bytes,", attachment.get("url"))
extension = shown.get("extension") or {}
print("  extension: answered by", extension.get("answered"), "in", extension.get("elapsedMs"), "ms")
for warning in shown.get("warnings") or []:
    print(f"  warning: {warning}")
'
echo >&2
echo "The inbox: $inbox (its JSON API: $inbox/api/notifications)" >&2
if [[ $once == true ]]; then
  exit 0
fi
echo "The server keeps running; push more with the curl line above (token valid for an hour). Ctrl-C stops it." >&2
wait "$server_pid"
