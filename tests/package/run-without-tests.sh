#!/usr/bin/env bash
# run-without-tests.sh BUILD_DIR SOURCE_DIR GENERATOR
# A user's build with BUILD_TESTING off and GoogleTest's sources absent: it configures,
# builds and installs, holds nothing of the tests, and serves the package's clients
# (run-client.sh). The tree is kept between runs, so a second run builds only what changed.
set -euo pipefail
build=$1 src=$2 gen=$3
mkdir -p "$build"
cmake -S "$src" -B "$build" -G "$gen" -DBUILD_TESTING=OFF \
  -DKIV_GTEST_SOURCE_DIR="$build/no-googletest" -Wno-dev >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
leftovers=$(find "$build/bin" "$build/_deps" -maxdepth 1 \( -name 'test_*' -o -name 'googletest' \
  -o -name 'fuzz_*' \) 2>/dev/null || true)
if [ -n "$leftovers" ]; then
  echo "built without the tests, yet there are:"
  echo "$leftovers"
  exit 1
fi
exec bash "$(dirname "$0")/run-client.sh" "$build" "$src" "$gen"
