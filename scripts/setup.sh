#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need.
# As root it installs what is missing with apt-get; otherwise it prints the
# exact apt-get line to run and stops.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev nlohmann-json3-dev libplist-dev libmagic-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  python3 curl clang-format zlib1g-dev
  libnghttp2-dev libevent-dev libssl-dev libsqlite3-dev openssl
  nghttp2-client nghttp2-server python3-cryptography python3-prometheus-client
  iproute2
)
# clang with its sanitizer and libFuzzer runtimes, and llvm-symbolizer for
# readable reports: scripts/check-sanitizers.sh and scripts/fuzz.sh.
if [[ " $* " == *" --with-sanitizers "* || "${QB_WITH_CLANG:-}" == 1 ]]; then
  packages+=(clang libclang-rt-dev llvm)
fi
# Headless Chromium and a font for the preview page's browser tests and
# screenshots.
if [[ " $* " == *" --with-browser "* || "${QB_WITH_BROWSER:-}" == 1 ]]; then
  packages+=(chromium fonts-dejavu-core)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
