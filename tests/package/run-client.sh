#!/usr/bin/env bash
# run-client.sh BUILD_DIR SOURCE_DIR GENERATOR [TOOLCHAIN_FILE]
# The build's compiler and linker flags come in KIV_CLIENT_CXXFLAGS and KIV_CLIENT_LDFLAGS.
set -euo pipefail
build=$1 src=$2 gen=$3 toolchain=${4:-}
cxxflags=${KIV_CLIENT_CXXFLAGS:-} ldflags=${KIV_CLIENT_LDFLAGS:-}
work=$build/package-test
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# KivIOUnit_DIR names the package directly: the cross toolchain confines package searches
# to the target's root.
cfg=(-S "$src/tests/package/client" -B "$work/client" -G "$gen" -DCMAKE_PREFIX_PATH="$work/prefix"
     -DKivIOUnit_DIR="$work/prefix/lib/cmake/KivIOUnit"
     "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
[ -n "$toolchain" ] && cfg+=(--toolchain "$toolchain")
cmake "${cfg[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/client" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
if [ -n "$toolchain" ]; then
  # The installed modules sit in the prefix's bin folder; Wine finds them beside the program.
  cp "$work/client/kiv_client.exe" "$work/prefix/bin/" 2>/dev/null || { mkdir -p "$work/prefix/bin"; cp "$work/client/kiv_client.exe" "$work/prefix/bin/"; }
  cd "$work/prefix/bin"
  exec "$src/cmake/wine-run.sh" ./kiv_client.exe
fi
exec "$work/client/kiv_client"
