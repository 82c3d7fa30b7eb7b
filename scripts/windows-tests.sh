#!/bin/sh
# The Windows half under Wine: installs what it needs (Wine, mingw-w64, and GoogleTest and
# utf8proc built for mingw), prepares a private Wine prefix with a server of its own,
# cross-builds the library, the tool and the tests (preset windows-tests), runs the tests under
# Wine with ctest, and ends with ctest's summary.
#
# Kept under build/windows-tests between runs: the mingw builds of GoogleTest and utf8proc
# (deps/) and the Wine prefix (wine/). Remove the directory to start from nothing.
set -eu
cd "$(dirname "$0")/.."
source_dir=$PWD
build=$source_dir/build/windows-tests
deps=$build/deps
work=$build/deps-build
toolchain=$source_dir/cmake/toolchain-mingw-w64-x86_64.cmake
# The same prefix and settings as the preset's environment (CMakePresets.json).
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# /usr/bin/wine would add a "wine32 is missing" line to every run's standard error.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

started=$(date +%s)
say() { echo "windows-tests: $* ($(($(date +%s) - started)) s)"; }

# Whatever happens, nothing of this run stays behind: the git bridge (normally stopped by ctest's
# fixture) and every Wine process of the prefix.
clean_up() {
  status=$?
  # A step before the tests that fails may print nothing of its own (its output goes to
  # /dev/null); ctest's summary stays the last line when the tests ran.
  [ "$status" -eq 0 ] || [ -n "${testing:-}" ] || echo "windows-tests: failed (exit $status)" >&2
  python3 tests/windows/git_bridge_server.py stop --dir "$build/tests/git-bridge" >/dev/null 2>&1 || true
  "$wineserver" -k >/dev/null 2>&1 || true
}
trap clean_up EXIT
trap 'exit 130' INT TERM

# ---- Packages --------------------------------------------------------------------------------
missing=""
for package in wine64 g++-mingw-w64-x86-64-posix googletest cmake ninja-build python3 git \
  nlohmann-json3-dev libcli11-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $package"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "windows-tests: missing packages:$missing (run as root, or install them)" >&2
    exit 1
  fi
  say "installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# ---- GoogleTest for mingw, from Debian's sources in /usr/src/googletest -----------------------
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  say "building GoogleTest for mingw"
  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$work/googletest" >/dev/null
  cmake --install "$work/googletest" >/dev/null
fi

# ---- utf8proc for mingw, from its Debian source package ---------------------------------------
# Debian has no mingw build of it. The source package is fetched with deb-src entries made from
# this machine's own apt sources, kept in a private list directory: the machine's apt state is
# left alone and no mirror is named here.
if [ ! -f "$deps/lib/libutf8proc.a" ]; then
  say "building utf8proc for mingw from its Debian source package"
  apt_dir=$work/apt
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/source"
  : >"$apt_dir/sources.list"
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$apt_dir/sources.list"
  done
  for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] && sed 's/^Types:.*/Types: deb-src/' "$sources" \
      >"$apt_dir/sources.list.d/$(basename "$sources")"
  done
  apt_options="-q -o Dir::Etc::SourceList=$apt_dir/sources.list \
-o Dir::Etc::SourceParts=$apt_dir/sources.list.d -o Dir::State::Lists=$apt_dir/lists \
-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root"
  # shellcheck disable=SC2086
  apt-get $apt_options update >/dev/null
  # shellcheck disable=SC2086
  (cd "$apt_dir/source" && apt-get $apt_options source --download-only utf8proc >/dev/null)
  rm -rf "$work/utf8proc-src" && mkdir -p "$work/utf8proc-src"
  tar xzf "$apt_dir"/source/utf8proc_*.orig.tar.gz -C "$work/utf8proc-src" --strip-components=1
  cmake -S "$work/utf8proc-src" -B "$work/utf8proc" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$work/utf8proc" >/dev/null
  cmake --install "$work/utf8proc" >/dev/null
fi

# ---- The Wine prefix and its server -----------------------------------------------------------
# The first Wine process starts wineserver and Wine's service processes, and they inherit its
# standard output and error: a ctest or a pipe reading them would wait until the server ends.
# So the server is started first, persistent and with its streams on /dev/null, and the
# services with it; each test then costs a fraction of a second instead of seconds.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the Wine prefix"
  mkdir -p "$build"
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -w
fi
# (It refuses to start when a server of the prefix is running already, which serves as well.)
"$wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine" wineboot </dev/null >/dev/null 2>&1
# Wine ignores the Unix TEMP: the tests' temporary directory is set in the prefix, on drive Z:
# (the Unix root), where the git bridge translates paths.
rm -rf "$build/tmp" && mkdir -p "$build/tmp"
temp="Z:$(printf '%s' "$build/tmp" | tr / '\\')"
for variable in TEMP TMP; do
  "$wine" reg add 'HKCU\Environment' /v "$variable" /t REG_SZ /d "$temp" /f </dev/null >/dev/null 2>&1
done

# ---- Build and test ---------------------------------------------------------------------------
say "building"
cmake --preset windows-tests >/dev/null
cmake --build --preset windows-tests
say "testing under Wine"
testing=1
ctest --preset windows-tests
