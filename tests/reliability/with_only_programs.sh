#!/bin/sh
# with_only_programs.sh "PROGRAM..." COMMAND [ARG...]: runs COMMAND with a search path that holds
# only the named programs (as found on the current one), so that a test can see how the suite
# behaves on a machine that lacks everything else, python3 for one.
set -eu
programs=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for program in $programs; do
  found=$(command -v "$program") || { echo "$0: $program is not on PATH" >&2; exit 1; }
  ln -s "$found" "$dir/$program"
done
PATH=$dir "$@"
