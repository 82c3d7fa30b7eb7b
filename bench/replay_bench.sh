#!/bin/sh
# The cost of one `orv-tracked commit` (the commit and its sync to a local bare remote) for one or
# more builds of the tool side by side, rounds interleaved tool by tool, so that a loaded machine
# weighs on each alike.
#
#   bench/replay_bench.sh MODE ROUNDS TOOL...
#     MODE replaying: before each commit another clone pushes a commit of its own to the agent's
#                     branch, so that every sync fetches it and replays the agent's commit onto it
#     MODE common:    nothing comes in: the sync only pushes
#     TOOL            a built orv-tracked (e.g. build/default/tools/orv-tracked/orv-tracked)
#
# Prints, per tool, the median, smallest and largest time of a commit in milliseconds, and the git
# processes one commit started (counted on a separate round by a wrapper first on PATH, which is
# not timed). Each tool works in a store of its own under a fresh temporary directory.
set -eu
[ $# -ge 3 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
mode=$1; rounds=$2; shift 2
case $mode in replaying|common) ;; *) echo "replay_bench: unknown mode $mode" >&2; exit 2 ;; esac
real_git=$(command -v git)
root=$(mktemp -d "${TMPDIR:-/tmp}/orv-replay-bench.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir "$root/wrapper"
cat > "$root/wrapper/git" <<EOF
#!/bin/sh
[ -n "\${REPLAY_BENCH_LOG:-}" ] && echo "\$1" >> "\$REPLAY_BENCH_LOG"
exec '$real_git' "\$@"
EOF
chmod +x "$root/wrapper/git"
printf '[user]\n\tname = Bench\n\temail = bench@example.invalid\n[init]\n\tdefaultBranch = main\n' \
  > "$root/gitconfig"
export GIT_CONFIG_GLOBAL="$root/gitconfig" GIT_CONFIG_NOSYSTEM=1

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One store per tool: $root/<n>/{home,remote.git,other}.
n=0
for tool in "$@"; do
  n=$((n + 1)); d=$root/$n; mkdir "$d"
  git init -q --bare "$d/remote.git"
  ORV_HOME=$d/home "$tool" sync enable "$d/remote.git" >/dev/null 2>&1
  ORV_HOME=$d/home "$tool" ensure quill >/dev/null 2>&1
  echo first > "$d/home/psyches/tracked/agents/quill/a.md"
  ORV_HOME=$d/home "$tool" commit quill -q -m first a.md
  git clone -q -b a-quill "$d/remote.git" "$d/other"
  git -C "$d/remote.git" rev-list --count a-quill > "$d/start"
  : > "$d/times"
done

# The other clone's commit, pushed before the agent's next commit.
other_pushes() {
  git -C "$1/other" pull -q --rebase origin a-quill
  echo "other $2" >> "$1/other/o.md"
  git -C "$1/other" add o.md
  git -C "$1/other" commit -qm "other $2"
  git -C "$1/other" push -q origin a-quill
}

round() {  # round NUMBER COUNT(0|1)
  n=0
  for tool in "$@"; do
    n=$((n + 1)); d=$root/$n
    [ "$mode" = replaying ] && other_pushes "$d" "$r"
    echo "line $r" >> "$d/home/psyches/tracked/agents/quill/a.md"
    if [ "$counting" = 1 ]; then
      : > "$d/runs"
      REPLAY_BENCH_LOG=$d/runs PATH=$root/wrapper:$PATH ORV_HOME=$d/home \
        "$tool" commit quill -q -m "round $r" a.md
    else
      s=$(now_us)
      ORV_HOME=$d/home "$tool" commit quill -q -m "round $r" a.md
      echo $(( $(now_us) - s )) >> "$d/times"
    fi
  done
}

r=0
counting=1; r=$((r + 1)); round "$@"
counting=0
while [ $r -le "$rounds" ]; do r=$((r + 1)); round "$@"; done

n=0
for tool in "$@"; do
  n=$((n + 1)); d=$root/$n
  sort -n "$d/times" | awk -v tool="$tool" -v mode="$mode" -v runs="$(wc -l < "$d/runs")" '
    { t[NR] = $1 }
    END {
      m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      printf "%s %s: median %.1f ms (min %.1f, max %.1f) over %d commits, %d git runs per commit\n",
             mode, tool, m / 1000, t[1] / 1000, t[NR] / 1000, NR, runs
    }'
  commits=$(git -C "$d/remote.git" rev-list --count a-quill)
  expected=$(($(cat "$d/start") + r)); [ "$mode" = replaying ] && expected=$((expected + r))
  [ "$commits" = "$expected" ] || echo "  (the remote holds $commits commits, not $expected)" >&2
done
