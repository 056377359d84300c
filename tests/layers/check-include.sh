#!/bin/sh
# check-include.sh COMPILER ROOT HEADER allowed|refused
# Compiles a file that includes HEADER against the include root ROOT alone
# (as the layer's own code is compiled) and checks the outcome: an allowed
# header compiles; a refused one fails for being out of reach, not for any
# other error.
set -u
compiler=$1 root=$2 header=$3 expect=$4
errors=$(printf '#include "%s"\n' "$header" |
  "$compiler" -std=c++20 -fsyntax-only -x c++ -I "$root" - 2>&1)
status=$?
case $expect in
  allowed)
    [ $status -eq 0 ] && exit 0
    printf '%s should compile against %s, but:\n%s\n' "$header" "$root" "$errors"
    exit 1 ;;
  refused)
    if [ $status -ne 0 ] && printf '%s' "$errors" | grep -q -e "$header: No such file" -e "'$header' file not found"; then
      exit 0
    fi
    printf '%s should be out of reach from %s, but the compiler said (status %s):\n%s\n' \
      "$header" "$root" "$status" "$errors"
    exit 1 ;;
esac
echo "expect allowed or refused, not $expect"
exit 2
