#!/usr/bin/env bash
# run-client.sh BUILD_DIR SOURCE_DIR GENERATOR [TOOLCHAIN_FILE]
# Installs the build into a private prefix, builds the clients of tests/package/client
# against the installed package and runs them: kiv_client loads the module by its file,
# kiv_readme is the README's example, which creates the class through the registry.
# The build's compiler and linker flags come in KIV_CLIENT_CXXFLAGS and KIV_CLIENT_LDFLAGS.
set -euo pipefail
build=$1 src=$2 gen=$3 toolchain=${4:-}
cxxflags=${KIV_CLIENT_CXXFLAGS:-} ldflags=${KIV_CLIENT_LDFLAGS:-}
work=$build/package-test
prefix=$work/prefix
rm -rf "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
# KivIOUnit_DIR names the package directly: the cross toolchain confines package searches
# to the target's root.
cfg=(-S "$src/tests/package/client" -B "$work/client" -G "$gen" -DCMAKE_PREFIX_PATH="$prefix"
     -DKivIOUnit_DIR="$prefix/lib/cmake/KivIOUnit" -DKIV_README="$src/README.md"
     "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
[ -n "$toolchain" ] && cfg+=(--toolchain "$toolchain")
cmake "${cfg[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/client" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

if [ -n "$toolchain" ]; then
  # The installed modules sit in the prefix's bin folder; Wine finds them beside the programs.
  cp "$work/client/kiv_client.exe" "$work/client/kiv_readme.exe" "$prefix/bin/"
  cd "$prefix/bin"
  wine=("$src/cmake/wine-run.sh")
  register() { "${wine[@]}" regsvr32 /s "$@" KivIOUnit.dll && "${wine[@]}" regsvr32 /s "$@" KivController.dll; }
  client=./kiv_client.exe readme=./kiv_readme.exe
else
  # The test's own file registry (KIVCOM_REGISTRY), started empty.
  rm -f "${KIVCOM_REGISTRY:?}"
  register() {
    "$prefix/bin/regsvr" /s "$@" "$prefix/lib/libKivIOUnit.so" &&
      "$prefix/bin/regsvr" /s "$@" "$prefix/lib/libKivController.so"
  }
  wine=() client=$work/client/kiv_client readme=$work/client/kiv_readme
fi

"${wine[@]}" "$client"
register
trap 'register /u || true' EXIT
"${wine[@]}" "$readme"
