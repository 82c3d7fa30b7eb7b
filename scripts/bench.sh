#!/bin/sh
# Builds the benchmarks optimised and runs every figure of the README's Performance table.
#   scripts/bench.sh [quick]     "quick" runs fewer rounds, skips the 1000-agent scale step and the
#                                100,000-file worktree, and scales the history down
# The soak is not run here (it takes minutes): `stress --cpu 8 & build/bench/bench/orv_bench soak 600 4`.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --target orv_bench sync_post_commit
bench=build/bench/bench/orv_bench
echo "machine: $(nproc) cores, $(uname -sr), $(git --version)"
if [ "${1:-}" = quick ]; then
  "$bench" runner 200; "$bench" timeout 20; "$bench" commit 15; "$bench" payload 2
  "$bench" memory 200; "$bench" files 7; "$bench" housekeeping 1; "$bench" history 5 20000 64
  "$bench" hostkill 5; "$bench" adopted 100
else
  "$bench" runner 500; "$bench" timeout 25; "$bench" commit 40; "$bench" payload 6
  "$bench" scale 15; "$bench" files 15 100000; "$bench" housekeeping 3
  "$bench" history 11 100000 1024
  "$bench" memory 1000; "$bench" hostkill 10; "$bench" adopted 200
fi
"$bench" rss build/bench/tests/sync_post_commit
