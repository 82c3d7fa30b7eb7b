#!/bin/sh
# check.sh RUNTIME: runs the runtime twice against a bare repository of its own, in a home
# directory (ORV_HOME) and a git configuration of its own: once interrupted by its own SIGINT
# part way, once to the end. After each run every agent's branch on the remote must be the
# store's, and hold the agent's latest memory: nothing the runtime wrote was lost or left behind.
set -eu
runtime=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export ORV_HOME="$scratch/home"
: >"$scratch/gitconfig"
export GIT_CONFIG_GLOBAL="$scratch/gitconfig" GIT_CONFIG_NOSYSTEM=1
remote="$scratch/remote.git"
git init -q --bare "$remote"
seed="$ORV_HOME/psyches/tracked/seed"
agents=12
cd "$scratch"

fail() { echo "check.sh: $*" >&2; exit 1; }

# Every agent that has a worktree: its branch on the remote is the store's, and its memory there
# is the worktree's file.
check_remote() {
  for worktree in "$ORV_HOME"/psyches/tracked/agents/*/; do
    agent=$(basename "$worktree")
    local_tip=$(git -C "$seed" rev-parse "a-$agent")
    remote_tip=$(git -C "$remote" rev-parse "a-$agent") || fail "$agent never reached the remote"
    [ "$local_tip" = "$remote_tip" ] || fail "$agent: the remote has $remote_tip, the store $local_tip"
    memory=$(git -C "$remote" show "a-$agent:memory.md")
    [ "$memory" = "$(cat "$worktree/memory.md")" ] || fail "$agent: the remote's memory.md differs"
  done
}

"$runtime" "$remote" "$agents" 4 3 10 >"$scratch/first.out" 2>"$scratch/first.err" ||
  { cat "$scratch/first.out" "$scratch/first.err" >&2; fail "the interrupted run failed"; }
grep -q '^interrupted after ' "$scratch/first.out" || fail "the runtime was not interrupted"
grep -q '^shutdown: synced ' "$scratch/first.out" || fail "no final sync"
check_remote

"$runtime" "$remote" "$agents" 4 2 0 >"$scratch/second.out" 2>"$scratch/second.err" ||
  { cat "$scratch/second.out" "$scratch/second.err" >&2; fail "the second run failed"; }
grep -q '^start-up: synced 0 pending' "$scratch/second.out" || fail "the first run left work pending"
check_remote
count=$(grep -c ': unpushed 0, failures 0$' "$scratch/second.out")
[ "$count" = "$agents" ] || { cat "$scratch/second.out" >&2; fail "$count of $agents agents report nothing unpushed"; }
memory=$(git -C "$remote" show a-agent-0:memory.md)
[ "$memory" = "# agent-0
round 2" ] || fail "agent-0's memory on the remote: $memory"
echo "check.sh: every agent's memory reached the remote, through a Ctrl-C and a restart"
