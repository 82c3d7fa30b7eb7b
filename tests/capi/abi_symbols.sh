#!/bin/sh
# abi_symbols.sh HEADER VERSION-SCRIPT LIBRARY: fails, naming the difference, unless the calls
# declared in orv/tracked.h, the C names the version script exports and the C symbols the shared
# library defines are the same list. A call left out of the script would be hidden; a name in
# the script or the library but not in the header would be an undocumented part of the ABI.
set -eu
header=$(grep 'ORV_TRACKED_C_API' "$1" | grep -o 'orv_tracked_[a-z_0-9]*(' | tr -d '(' | sort)
script=$(grep -o '^ *orv_tracked_[a-z_0-9]*;' "$2" | tr -d ' ;' | sort)
library=$(nm -D --defined-only "$3" | awk '$2 == "T" { print $3 }' | grep '^orv_tracked_' | sort)
status=0
compare() {
  if [ "$2" != "$4" ]; then
    echo "the calls of $1 and $3 differ:" >&2
    printf '%s\n' "$2" > "${TMPDIR:-/tmp}/orv-abi-a.$$"
    printf '%s\n' "$4" > "${TMPDIR:-/tmp}/orv-abi-b.$$"
    diff "${TMPDIR:-/tmp}/orv-abi-a.$$" "${TMPDIR:-/tmp}/orv-abi-b.$$" >&2 || true
    rm -f "${TMPDIR:-/tmp}/orv-abi-a.$$" "${TMPDIR:-/tmp}/orv-abi-b.$$"
    status=1
  fi
}
if [ -z "$header" ]; then
  echo "no call found in $1" >&2
  exit 1
fi
compare "$1" "$header" "$2" "$script"
compare "$1" "$header" "$3" "$library"
[ "$status" -eq 0 ] && echo "$(printf '%s\n' "$header" | wc -l) calls: header, version script and library agree"
exit "$status"
