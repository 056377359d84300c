#!/bin/sh
# check-libraries.sh EXECUTABLE LIBRARY absent|present
# Whether the dynamic loader loads LIBRARY (a name such as libcurl) for
# EXECUTABLE, as ldd lists it.
set -u
executable=$1 library=$2 expect=$3
listing=$(ldd "$executable") || { echo "ldd cannot read $executable"; exit 1; }
if printf '%s\n' "$listing" | grep -q "^[[:space:]]*$library[.-]"; then found=present; else found=absent; fi
[ "$found" = "$expect" ] && exit 0
printf '%s: %s is %s, expected %s. ldd says:\n%s\n' "$executable" "$library" "$found" "$expect" "$listing"
exit 1
