#!/usr/bin/env bash
# wine-run.sh PROGRAM [ARGS...]: runs a Windows program under Wine, in the Wine prefix of a
# build tree, whatever the current folder.
#
# The prefix: KIV_WINEPREFIX when set (CTest sets it, see KivBuild.cmake); otherwise that of
# the Windows build tree holding the first argument that names a file (so
# "wine-run.sh regsvr32 build/windows-x64/bin/KivIOUnit.dll" works too); otherwise, for a
# program or DLL outside any build tree, build/windows-x86 or build/windows-x64 of this
# source tree, by its bitness. A prefix that does not exist yet is made first, with the
# build's bitness (win32 or win64).
#
# wine-run.sh --prefix only makes the prefix named by KIV_WINEPREFIX and KIV_WINEARCH.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() { echo "wine-run.sh: $*" >&2; exit 2; }

# The bitness of a Windows program or DLL (32 or 64); nothing for any other file.
pe_bits() {
  local f=$1 off
  [ -f "$f" ] && [ "$(head -c2 "$f")" = MZ ] || return 0
  off=$(od -An -tu4 -j60 -N4 "$f" | tr -d ' ')
  [ "$(od -An -c -j"$off" -N4 "$f" | tr -d ' ')" = 'PE\0\0' ] || return 0
  case $(od -An -tx2 -j$((off + 4)) -N2 "$f" | tr -d ' ') in
    014c) echo 32 ;;
    8664) echo 64 ;;
  esac
}

# The architecture a Windows build tree's prefix has (KivBuild.cmake keeps it in the cache).
tree_arch() {
  [ -f "$1/CMakeCache.txt" ] && sed -n 's/^KIV_WINEARCH:INTERNAL=//p' "$1/CMakeCache.txt"
  return 0
}

# The Windows build tree that holds a file, if any.
tree_of() {
  local d
  d=$(cd "$(dirname "$1")" && pwd) || return 0
  while [ "$d" != / ]; do
    if [ -f "$d/CMakeCache.txt" ]; then
      [ -n "$(tree_arch "$d")" ] && echo "$d"
      return 0
    fi
    d=$(dirname "$d")
  done
}

make_prefix() {
  mkdir -p "$(dirname "$prefix")"
  # One maker at a time: two tests or tools may start on a fresh tree at once.
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    echo "wine-run.sh: making the $arch Wine prefix $prefix" >&2
    WINEARCH=$arch WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      wineboot -i
    WINEPREFIX=$prefix wineserver -w
  fi
  exec 9>&-
}

prefix=${KIV_WINEPREFIX:-}
arch=${KIV_WINEARCH:-}
if [ "${1:-}" = --prefix ]; then
  [ -n "$prefix" ] && [ -n "$arch" ] || die "--prefix needs KIV_WINEPREFIX and KIV_WINEARCH"
  make_prefix
  exit 0
fi
[ $# -gt 0 ] || die "usage: wine-run.sh PROGRAM [ARGS...]"

if [ -z "$prefix" ]; then
  for a in "$@"; do
    [ -f "$a" ] || continue
    tree=$(tree_of "$a")
    if [ -z "$tree" ]; then
      case $(pe_bits "$a") in
        32) tree=$(dirname "$here")/build/windows-x86 ;;
        64) tree=$(dirname "$here")/build/windows-x64 ;;
        *) continue ;;
      esac
    fi
    prefix=$tree/wineprefix
    break
  done
  [ -n "$prefix" ] || die "which build's Wine prefix? Name a program or DLL of a Windows build, or set KIV_WINEPREFIX"
fi
if [ -z "$arch" ]; then
  if [ -f "$prefix/system.reg" ]; then
    arch=$(sed -n 's/^#arch=//p' "$prefix/system.reg" | head -1)
  fi
  [ -n "$arch" ] || arch=$(tree_arch "$(dirname "$prefix")")
  if [ -z "$arch" ]; then
    for a in "$@"; do
      bits=$(pe_bits "$a")
      [ -n "$bits" ] && { arch=win$bits; break; }
    done
  fi
  [ -n "$arch" ] || die "cannot tell whether $prefix is a win32 or a win64 prefix; set KIV_WINEARCH"
fi
[ -f "$prefix/system.reg" ] || make_prefix

export WINEPREFIX=$prefix WINEARCH=$arch
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
# oleaut32 keeps freed strings in a cache; turned off, a leaked or double-freed BSTR shows.
export OANOCACHE=1
exec wine "$@"
