#!/bin/sh
# Installs the Debian packages the build and every test need; --ci adds what only CI uses (the
# clang 14 sanitizer and fuzzer runtime, the mingw-w64 cross-compiler, pkg-config for the
# consumer check). Idempotent; prints nothing when everything is already present, and otherwise
# says on standard error what it installs and about how long that takes.
set -eu

# python3: the smart-HTTP bridge of the transport tests (git http-backend behind it), and the
# Python package's tests; setuptools, wheel and pip: its installation from the source tree.
# strace: the durability test traces which files a commit flushes before their rename. zsh and
# fish: the tool's tests load its completions into them, with hostile text on the line.
packages="cmake ninja-build g++ git hostname libgtest-dev libbenchmark-dev nlohmann-json3-dev \
libutf8proc-dev libcli11-dev python3 python3-setuptools python3-wheel python3-pip strace zsh fish"
case "${1:-}" in
  --ci) packages="$packages clang-14 libclang-rt-14-dev g++-mingw-w64-x86-64-posix pkg-config" ;;
  "") ;;
  *) echo "usage: $0 [--ci]" >&2; exit 2 ;;
esac

missing=""
count=0
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p"; count=$((count + 1)) ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root, or install them)" >&2
  exit 1
fi
# On a fresh Debian 12 machine the default set is about 115 MB to download and 465 MB
# installed; with --ci, 235 MB and 1.2 GB.
echo "install-deps: installing $count packages:$missing" >&2
echo "install-deps: with what they depend on, this usually takes 1 to 5 minutes" >&2
start=$(date +%s)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
echo "install-deps: done in $(($(date +%s) - start)) s" >&2
