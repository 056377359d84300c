#!/usr/bin/env bash
# notification-host's start-up on its own: the median wall time and the
# largest peak RSS of N runs on a payload that does not run the extension
# (start, dynamic linking, payload check, summary, exit).
#
#   bench/host-startup.sh NOTIFICATION_HOST [N]     (N defaults to 51)
#
# To compare two builds, run it on each (e.g. one built from an older commit
# with git archive). Everything it writes lies in a folder of its own that it
# removes.
set -euo pipefail
host=$1
runs=${2:-51}
work=$(mktemp -d "${TMPDIR:-/tmp}/host-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '{"aps":{"alert":{"title":"Benchmark","body":"No extension"}}}' >"$work/payload.json"
mkdir -p "$work/tmp" "$work/store"
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  TMPDIR="$work/tmp" /usr/bin/time -f '%M' -o "$work/rss" \
    "$host" --store "$work/store" "$work/payload.json" >/dev/null
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(cat "$work/rss")" >>"$work/samples"
done
libraries=$(ldd "$host" | wc -l)
sort -n "$work/samples" | awk -v n="$runs" -v libs="$libraries" '
  { us[NR] = $1; if ($2 > rss) rss = $2 }
  END { printf "median %.2f ms, peak RSS %d KB, %d shared objects (ldd), %d runs\n",
               us[int((n + 1) / 2)] / 1000, rss, libs, n }'
