#!/bin/sh
# Builds and runs examples/consumer the three ways a project can use the library, each time
# against a bare repository of its own (examples/consumer/check.sh), and examples/runtime against
# the installed package (examples/runtime/check.sh):
#   1. find_package(orv_tracked), installed by the README's "Installing" commands as written
#      (a Release build), with only the build directory and the prefix moved to scratch space;
#   2. pkg-config, from the same prefix, with a plain compiler command (static link);
#   3. add_subdirectory of this source tree, built shared (BUILD_SHARED_LIBS=ON): no -Werror in
#      the library's compile commands, and the shared library exports orv:: names only.
# Usage: scripts/consumer-check.sh
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
consumer="$repo/examples/consumer"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
start=$(date +%s)
say() { echo "consumer-check: $* ($(($(date +%s) - start))s)"; }
fail() { echo "consumer-check: $*" >&2; exit 1; }

prefix="$scratch/prefix"
# The README's block, read at run time so that it cannot drift: its lines that are neither empty
# nor comments. A Release build is the one a user installs, and the only one here built at -O3.
installing=$(awk '
  /^### / { in_section = ($0 == "### Installing") }
  in_section && /^```/ { if (in_block) exit; in_block = 1; next }
  in_block && !/^[[:space:]]*(#|$)/ { print }
' "$repo/README.md")
printf '%s\n' "$installing" | grep -q -- '--install build/release --prefix /usr/local' ||
  fail "README.md's Installing block no longer installs build/release into /usr/local: $installing"
say "0. the README's Installing commands (Release build)"
(cd "$repo" && printf '%s\n' "$installing" |
  sed -e "s|build/release|$scratch/release|g" -e "s|/usr/local|$prefix|g" |
  while IFS= read -r command; do sh -c "$command" >/dev/null || exit 1; done) ||
  fail "the README's Installing commands failed"

say "1. find_package(orv_tracked CONFIG REQUIRED), installed package"
cmake -S "$consumer" -B "$scratch/package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/package" >/dev/null
ctest --test-dir "$scratch/package" --output-on-failure

say "1b. examples/runtime against the installed package: many agents, Ctrl-C, flush, restart"
cmake -S "$repo/examples/runtime" -B "$scratch/runtime" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >/dev/null
cmake --build "$scratch/runtime" >/dev/null
ctest --test-dir "$scratch/runtime" --output-on-failure

say "2. pkg-config"
pc=$(find "$prefix" -name orv_tracked.pc)
[ -n "$pc" ] || fail "no orv_tracked.pc installed"
# shellcheck disable=SC2046
c++ -std=c++20 -o "$scratch/pkg-config-consumer" "$consumer/main.cpp" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs --static orv_tracked)
sh "$consumer/check.sh" "$scratch/pkg-config-consumer"

say "3. add_subdirectory, shared library"
cmake -S "$consumer" -B "$scratch/subdirectory" -G Ninja -DORV_CONSUMER_MODE=subdirectory \
  -DORV_TRACKED_SOURCE_DIR="$repo" -DBUILD_SHARED_LIBS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >/dev/null
cmake --build "$scratch/subdirectory" >/dev/null
ctest --test-dir "$scratch/subdirectory" --output-on-failure
if grep -q -e '-Werror' "$scratch/subdirectory/compile_commands.json"; then
  fail "the library compiles with -Werror as a subproject"
fi
library=$(find "$scratch/subdirectory" -name 'liborv_tracked.so.*' -type f)
[ -n "$library" ] || fail "no shared library built"
# The shared library exports the public API and nothing else: names in orv:: itself or in one
# of its classes (CamelCase), and the C interface's orv_tracked_* calls; never names in a namespace
# inside orv:: (detail::, platform::, text::), and
# no instances of standard library templates.
symbols=$(nm -D --defined-only -C "$library" | sed 's/^[0-9a-f]* [A-Za-z] //')
unexpected=$(printf '%s\n' "$symbols" |
  sed -e 's/^typeinfo name for //' -e 's/^typeinfo for //' -e 's/^vtable for //' |
  grep -v -E '^orv::[A-Za-z_0-9]+(\[abi:cxx11\])?(\(|$)' |
  grep -v -E '^orv::[A-Z][A-Za-z0-9]*::~?[A-Za-z_0-9]+(\[abi:cxx11\])?\(' |
  grep -v -E '^orv_tracked_[a-z0-9_]+$' || true)
[ -z "$unexpected" ] || fail "the shared library exports more than the public API:
$unexpected"
printf '%s\n' "$symbols" | grep -q '^orv::commit_agent_payload(' ||
  fail "the shared library does not export orv::commit_agent_payload"
say "all three ways build and run"
