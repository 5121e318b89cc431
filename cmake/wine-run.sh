#!/usr/bin/env bash
# Runs a Windows program under Wine with the build tree's 32-bit prefix.
# KIV_WINEPREFIX is set by CTest (see KivBuild.cmake); the default serves a manual run
# from the build folder.
set -e
export WINEARCH=win32
export WINEPREFIX="${KIV_WINEPREFIX:-$PWD/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# oleaut32 keeps freed strings in a cache; turned off, a leaked or double-freed BSTR shows.
export OANOCACHE=1
exec wine "$@"
