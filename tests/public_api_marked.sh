#!/bin/sh
# public_api_marked.sh INCLUDE-DIR: fails, naming them, when a function declared at namespace
# level in INCLUDE-DIR/orv/*.hpp lacks ORV_TRACKED_API. A shared build hides what is not
# marked, so such a function would be missing from liborv_tracked.so (orv/export.hpp).
# Templates, inline functions and class members are not looked at.
set -eu
unmarked=$(awk '
  FNR == 1 { previous = "" }
  /^[A-Za-z]/ && /\(/ && previous !~ /^template/ &&
    !/^(ORV_TRACKED_API|namespace|template|class|struct|enum|inline|using|typedef|static_assert|#)/ {
    print FILENAME ":" FNR ": " $0
  }
  { previous = $0 }' "$1"/orv/*.hpp)
if [ -n "$unmarked" ]; then
  echo "declared without ORV_TRACKED_API (see include/orv/export.hpp):" >&2
  echo "$unmarked" >&2
  exit 1
fi
echo "every namespace-level function in $1/orv is marked ORV_TRACKED_API"
