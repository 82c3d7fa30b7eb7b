#!/bin/sh
# Builds the benchmarks optimised and runs every figure of the README's Performance table.
#   scripts/bench.sh [quick]     "quick" runs fewer rounds and skips the 1000-agent scale step
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target orv_bench sync_post_commit
bench=build/bench/bench/orv_bench
echo "machine: $(nproc) cores, $(uname -sr), $(git --version)"
if [ "${1:-}" = quick ]; then
  "$bench" runner 200; "$bench" timeout 20; "$bench" commit 15; "$bench" payload 2
  "$bench" memory 200
  "$bench" hostkill 5; "$bench" adopted 100
else
  "$bench" runner 500; "$bench" timeout 25; "$bench" commit 40; "$bench" payload 6
  "$bench" scale 15
  "$bench" memory 1000; "$bench" hostkill 10; "$bench" adopted 200
fi
"$bench" rss build/bench/tests/sync_post_commit
