#!/usr/bin/env bash
# A screenshot of the preview page (notification-host --preview) for an
# example payload, taken in headless Chromium: by default docs/preview.png,
# of examples/image.json, at 1280 × 820 CSS pixels.
#
#   scripts/preview-screenshot.sh [EXAMPLE [OUTPUT.png [WIDTHxHEIGHT]]]
#
# The delivery goes through scripts/demo.sh (its release build and its media
# server on loopback), with the attachment store in a temporary folder that
# is removed afterwards. QB_CHROMIUM names the browser; default: chromium on
# PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

example=${1:-image}
output=${2:-docs/preview.png}
size=${3:-1280x820}
if [[ ! $size =~ ^[0-9]+x[0-9]+$ ]]; then
  echo "preview-screenshot: the size is WIDTHxHEIGHT, such as 390x844, not \"$size\"" >&2
  exit 2
fi

bash scripts/setup.sh --with-browser
chromium=${QB_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [[ -z $chromium ]]; then
  echo "preview-screenshot: no chromium on PATH; set QB_CHROMIUM" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/notification-preview-XXXXXX")
trap 'rm -rf "$work"' EXIT

bash scripts/demo.sh "$example" --store "$work/store" --preview "$work/preview.html" >/dev/null

mkdir -p "$(dirname "$output")"
flags=(
  --headless --disable-gpu --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync
  --disable-extensions --disable-default-apps --disable-dev-shm-usage
  --mute-audio --hide-scrollbars "--host-resolver-rules=MAP * ~NOTFOUND"
  "--user-data-dir=$work/profile" "--window-size=${size/x/,}"
  "--screenshot=$(realpath -m "$output")"
)
# Chromium's sandbox refuses to start as root.
[[ $(id -u) -eq 0 ]] && flags+=(--no-sandbox)
if ! "$chromium" "${flags[@]}" "file://$work/preview.html" >"$work/chromium.log" 2>&1; then
  cat "$work/chromium.log" >&2
  echo "preview-screenshot: chromium failed (above)" >&2
  exit 1
fi
echo "Wrote $output" >&2
