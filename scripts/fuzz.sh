#!/bin/sh
# Builds the libFuzzer targets (clang 14, ASan + UBSan) and runs each for a bounded time over a
# copy of its seed corpus. Fails on any crash, sanitizer report or broken invariant.
#   scripts/fuzz.sh [seconds per target, default 45]
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-45}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in sync_record agent_record utf8 trailer_value merge_text; do
  echo "== fuzz_$target for ${seconds}s"
  mkdir -p "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target"/
  "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=0 "$work/$target" 2>"$work/$target.log" ||
    { tail -n 60 "$work/$target.log"; exit 1; }
  grep -E '^Done' "$work/$target.log" || true
done
