#!/bin/sh
# Installs the Debian packages the build, the tests and the Windows cross-compile need.
# Idempotent; prints nothing when everything is already present.
set -eu

packages="cmake ninja-build g++ git hostname libgtest-dev libbenchmark-dev nlohmann-json3-dev \
libutf8proc-dev libcli11-dev"
case "${1:-}" in
  --ci) packages="$packages clang-14 libclang-rt-14-dev g++-mingw-w64-x86-64-posix python3 lighttpd" ;;
  "") ;;
  *) echo "usage: $0 [--ci]" >&2; exit 2 ;;
esac

missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
