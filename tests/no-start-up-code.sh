#!/usr/bin/env bash
# The extension's own objects hold no start-up code: no constructor of theirs
# runs before NSExtensionMain. Each argument is an object file.
status=0
for object in "$@"; do
  if readelf -SW "$object" | grep -qE '\.(init_array|ctors)'; then
    echo "$object has start-up code (static initialisers)" >&2
    status=1
  fi
done
exit $status
