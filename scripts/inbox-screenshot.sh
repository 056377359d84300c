#!/usr/bin/env bash
# A screenshot of the inbox page with a few pushes in it: by default
# docs/inbox.png at 1280 × 2300 CSS pixels.
#
#   scripts/inbox-screenshot.sh [BUILD_DIR [OUTPUT.png [WIDTHxHEIGHT [PAGE]]]]
#
# PAGE is the inbox's address to take, "/" by default: "/?push=4" shows the
# fourth push in the detail view beside the list (README's pictures:
# docs/inbox.png at 1280x900 with /?push=4, docs/inbox-phone.png at 390x844).
# Starts the build's notification-host-serve (h2c, free loopback ports, a data
# folder in a temporary folder that is removed afterwards) and a media server
# for examples/media/ on loopback, sends four pushes with curl (one turned
# away, one whose picture is missing, a plain alert to another device, one
# with a picture), waits until none is pending, and has headless Chromium
# take the picture of the inbox. QB_CHROMIUM names the browser; default:
# chromium on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
output=${2:-docs/inbox.png}
size=${3:-1280x2300}
page=${4:-/}
if [[ $page != /* ]]; then
  echo "inbox-screenshot: the page is a path on the inbox, such as /?push=4, not \"$page\"" >&2
  exit 2
fi
if [[ ! $size =~ ^[0-9]+x[0-9]+$ ]]; then
  echo "inbox-screenshot: the size is WIDTHxHEIGHT, such as 390x1400, not \"$size\"" >&2
  exit 2
fi
serve=$build/notification-host-serve
if [[ ! -x $serve ]]; then
  echo "inbox-screenshot: no $serve; build first (README: Building)" >&2
  exit 2
fi
chromium=${QB_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [[ -z $chromium ]]; then
  echo "inbox-screenshot: no chromium on PATH; set QB_CHROMIUM (scripts/setup.sh --with-browser)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/notification-inbox-XXXXXX")
# Chromium's temporary files, removed with the work folder. Its singleton
# socket's path (about 46 bytes below this folder) must fit the 107 bytes of
# a socket address: under a deep TMPDIR they go to a short folder in /tmp.
browser_tmp=$work/tmp
if ((${#browser_tmp} > 60)); then
  browser_tmp=$(mktemp -d /tmp/inbox-browser-XXXXXX)
fi
server_pid=
media_pid=
# Stops the two servers and removes the work folder, keeping the script's
# exit status: a stopped server's own (143 for SIGTERM) is no failure of the
# script, and under set -e a wait that returns it would end the trap before
# the folder is removed.
finish() {
  local status=$?
  set +e
  for pid in $server_pid $media_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work" "$browser_tmp"
  exit "$status"
}
trap finish EXIT
mkdir -p "$work/tmp"

# The media server, on a free port it prints.
python3 -u -m http.server 0 --bind 127.0.0.1 --directory examples/media \
  >"$work/media.log" 2>&1 &
media_pid=$!
for _ in $(seq 100); do
  grep -q 'port [0-9]' "$work/media.log" && break
  sleep 0.1
done
media_port=$(grep -o 'port [0-9]*' "$work/media.log" | head -1 | cut -d' ' -f2)

TMPDIR=$work/tmp "$serve" --json --plaintext --listen 127.0.0.1:0 --inbox 127.0.0.1:0 \
  --data "$work/data" >"$work/serve.log" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/serve.log ]] && break
  sleep 0.1
done
listening=$(head -1 "$work/serve.log")
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$listening" "$1"; }
apns=$(field apns)
inbox=$(field inbox)
topic=$(field topic)

# A provider token the server takes unverified (no --key).
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
token="$(printf '{"alg":"ES256","kid":"ABC123DEFG"}' | b64url).$(printf '{"iss":"DEF123GHIJ","iat":%s}' "$(date +%s)" | b64url).$(head -c 64 /dev/zero | tr '\0' 'Z' | b64url)"

push() {  # DEVICE PAYLOAD [HEADER...]
  local device=$1 payload=$2
  shift 2
  local headers=(-H "apns-topic: $topic" -H "authorization: bearer $token")
  for header in "$@"; do headers+=(-H "$header"); done
  curl -sS -o /dev/null --http2-prior-knowledge "${headers[@]}" --data-binary "$payload" \
    "$apns/3/device/$device"
}
media="http://127.0.0.1:$media_port"
phone=8f1e4c2a9b3d5f7e0a1c3e5f7a9b1d3f
tablet=0a1b2c3d4e5f60718293a4b5c6d7e8f9
push "$phone" '{"aps":{"alert":{"title":"Flash sale","body":"Ends tonight"}}}' 'apns-priority: 7'
push "$phone" "{\"aps\":{\"alert\":{\"title\":\"Your order shipped\",\"body\":\"Track it in the app\"},\"mutable-content\":1},\"ab\":{\"att\":{\"url\":\"$media/missing.jpg\",\"type\":\"jpg\"}}}"
push "$tablet" '{"aps":{"alert":{"title":"Meeting moved","body":"Design review is now at 3 pm"},"badge":2}}' 'apns-collapse-id: meeting-42'
push "$phone" "{\"aps\":{\"alert\":{\"title\":\"Sunrise over the bay\",\"subtitle\":\"Photo of the day\",\"body\":\"Taken at 6:12 this morning\"},\"mutable-content\":1},\"ab\":{\"att\":{\"url\":\"$media/sunrise.jpg\",\"type\":\"jpg\"}}}"

for _ in $(seq 300); do
  [[ $(curl -s "$inbox/api/notifications?status=pending") == "[]" ]] && break
  sleep 0.1
done

mkdir -p "$(dirname "$output")"
flags=(
  --headless --disable-gpu --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync
  --disable-extensions --disable-default-apps --disable-dev-shm-usage
  --mute-audio --hide-scrollbars
  "--user-data-dir=$work/profile" "--window-size=${size/x/,}"
  "--screenshot=$(realpath -m "$output")"
)
# Chromium's sandbox refuses to start as root.
[[ $(id -u) -eq 0 ]] && flags+=(--no-sandbox)
if ! TMPDIR=$browser_tmp "$chromium" "${flags[@]}" "$inbox$page" >"$work/chromium.log" 2>&1; then
  cat "$work/chromium.log" >&2
  echo "inbox-screenshot: chromium failed (above)" >&2
  exit 1
fi
echo "Wrote $output" >&2
