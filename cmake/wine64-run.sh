#!/bin/sh
# The windows-tests preset's CMAKE_CROSSCOMPILING_EMULATOR: runs a Windows program under Wine,
# in the prefix the preset names (scripts/windows-tests.sh creates it and starts its server).
# Quiet (no debug channels), and Mono and Gecko are never looked for: nothing is downloaded.
# /usr/bin/wine would add a "wine32 is missing" line to every run's standard error.
: "${WINEPREFIX:?WINEPREFIX is not set (the windows-tests presets set it)}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec /usr/lib/wine/wine64 "$@"
