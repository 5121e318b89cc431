#!/usr/bin/env bash
# peer-x86.sh SOURCE_DIR PEER_BUILD_DIR DEST: brings the 32-bit module and probe that
# test_wow64 registers beside the 64-bit build: configures the windows-x86 build if it is
# not there yet, builds what is needed (nothing after ./dev test has built windows-x86) and
# copies it to DEST.
set -euo pipefail
src=$1 peer=$2 dest=$3
if [ ! -f "$peer/CMakeCache.txt" ]; then
  (cd "$src" && cmake --preset windows-x86 -B "$peer" -Wno-dev >/dev/null)
fi
cmake --build "$peer" --target KivIOUnit kiv_wow64_probe >"$dest.log" 2>&1 ||
  { tail -40 "$dest.log"; exit 1; }
mkdir -p "$dest"
cp "$peer/bin/KivIOUnit.dll" "$peer/bin/kiv_wow64_probe.exe" "$dest/"
