#!/bin/sh
# check.sh CONSUMER: runs the consumer program against a bare repository of its own, in a home
# directory (ORV_HOME) and a git configuration of its own, and checks that its note reached the
# remote branch a-quill.
set -eu
consumer=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export ORV_HOME="$scratch/home"
# Neither the user's nor the machine's git configuration takes part.
: >"$scratch/gitconfig"
export GIT_CONFIG_GLOBAL="$scratch/gitconfig" GIT_CONFIG_NOSYSTEM=1
remote="$scratch/remote.git"
git init -q --bare "$remote"

cd "$scratch"
"$consumer" "$remote"

subjects=$(git -C "$remote" log --format=%s a-quill)
expected="first note
init: tracked seed"
if [ "$subjects" != "$expected" ]; then
  echo "check.sh: the remote's a-quill holds:" >&2
  echo "$subjects" >&2
  exit 1
fi
note=$(git -C "$remote" show a-quill:notes.md)
[ "$note" = "remember the milk" ] || { echo "check.sh: notes.md on the remote: $note" >&2; exit 1; }
echo "check.sh: the note reached the remote"
