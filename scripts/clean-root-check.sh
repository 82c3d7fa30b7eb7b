#!/bin/sh
# Runs the README's two Quick start commands, exactly as README.md writes them, in a fresh
# minimal Debian 12 root (mmdebstrap --variant=minbase bookworm) that holds a clone of this
# repository's current commit, the way a new user on a fresh machine would: proof that they need
# nothing the README does not install. Run as root on Debian or Ubuntu; it needs the network
# (the root is built from, and installs from, the mirror of this machine's own apt sources).
#
#   scripts/clean-root-check.sh            uncommitted changes are not part of the check
#   ORV_KEEP_ROOT=1 scripts/clean-root-check.sh   keep the root afterwards, to look around
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
say() { echo "clean-root: $* ($(($(date +%s) - start))s)"; }
fail() { echo "clean-root: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (it builds a root file system and chroots into it)"

# The two commands, taken from the README's Quick start block at run time so that they cannot
# drift: the lines of its first fenced block that are neither empty nor comments.
quick_start=$(awk '
  /^## / { in_section = ($0 == "## Quick start") }
  in_section && /^```/ { if (in_block) exit; in_block = 1; next }
  in_block && !/^[[:space:]]*(#|$)/ { print }
' "$repo/README.md")
[ "$(printf '%s\n' "$quick_start" | grep -c .)" -eq 2 ] ||
  fail "README.md's Quick start block should hold exactly two commands, found: $quick_start"
command1=$(printf '%s\n' "$quick_start" | sed -n 1p)
command2=$(printf '%s\n' "$quick_start" | sed -n 2p)

# The Debian mirror of this machine's apt sources (one-line and deb822 forms), so that nothing
# here names a host.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '
  $1 == "deb" { line = $0; sub(/^deb[ \t]+(\[[^]]*\][ \t]+)?/, "", line); split(line, f, /[ \t]+/)
                if (f[2] == "bookworm") { print f[1]; exit } }')
if [ -z "$mirror" ]; then
  mirror=$(awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && enabled != "no" && uri != "") {
        print uri; found = 1; exit
      }
      types = suites = uri = enabled = ""
    }
    FNR == 1 { flush() }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" { types = " " substr($0, index($0, ":") + 1) " " }
    tolower($1) == "suites:" { suites = " " substr($0, index($0, ":") + 1) " " }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "enabled:" { enabled = tolower($2) }
    END { if (!found) flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
fi
[ -n "$mirror" ] || fail "no apt source for bookworm found in /etc/apt/sources.list(.d)"

if ! command -v mmdebstrap >/dev/null 2>&1; then
  say "installing mmdebstrap"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap \
    >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/orv-clean-root.XXXXXX")
root="$work/root"
log="$work/mmdebstrap.log"
# Everything the root needs mounted is mounted in a mount namespace of its own (below), so it is
# gone when that namespace ends, however the run ends; the removal still refuses to cross into
# a file system mounted below the root.
cleanup() {
  status=$?
  if [ "${ORV_KEEP_ROOT:-0}" = 1 ]; then
    echo "clean-root: root kept in $root"
  elif grep -q " $work/" /proc/self/mountinfo; then
    echo "clean-root: something is still mounted below $work; not removing it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "building a minbase bookworm root from $mirror"
if ! mmdebstrap --variant=minbase --mode=root bookworm "$root" "deb $mirror bookworm main" \
  >"$log" 2>&1; then
  cat "$log" >&2
  fail "mmdebstrap failed"
fi
# Like any chroot, and unlike a booted machine, no daemon a package installs may start here.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
[ -s "$root/etc/resolv.conf" ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"

commit=$(git -C "$repo" rev-parse HEAD)
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  echo "clean-root: note: uncommitted changes are not part of the check" >&2
say "cloning $commit into the root"
git clone -q "$repo" "$root/root/orv-tracked"
git -C "$root/root/orv-tracked" checkout -q --detach "$commit"

# Runs one README command as root in the root, from the clone, with the environment of a fresh
# login rather than this machine's.
run_in_root() {
  unshare --mount --propagation private sh -eu -c '
    root=$1
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    exec chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd /root/orv-tracked && $2"
  ' run_in_root "$root" "$1"
}

say "Quick start 1: $command1"
run_in_root "$command1" || fail "Quick start 1 failed"
say "Quick start 2: $command2"
run_in_root "$command2" || fail "Quick start 2 failed"
say "both Quick start commands passed"
