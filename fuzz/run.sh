#!/usr/bin/env bash
# fuzz/run.sh SECONDS: builds the libFuzzer targets with clang and runs each for SECONDS,
# growing its corpus in fuzz/corpus/<target>; crashes are kept there too (replayed by
# ./dev test). Prints each target's executions per second at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=build/posix-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIV_FUZZ=ON \
  "-DCMAKE_C_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined -Wno-dev >/dev/null
targets=$(cd fuzz && ls fuzz_*.cmake 2>/dev/null | sed 's/\.cmake$//')
[ -n "$targets" ] || { echo "no fuzz targets" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
summary=()
status=0
for t in $targets; do
  corpus=fuzz/corpus/$t
  mkdir -p "$corpus"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  log=$build/$t.log
  echo "==> $t for ${secs}s"
  if "$build/bin/$t" "$corpus" "${dict[@]}" -max_total_time="$secs" -timeout=10 \
       -artifact_prefix="$corpus/crash-" -print_final_stats=1 >"$log" 2>&1; then
    :
  else
    echo "$t FOUND A FAILURE (kept in $corpus); see $log"
    status=1
  fi
  execs=$(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)
  rate=$(( ${execs:-0} / (secs > 0 ? secs : 1) ))
  summary+=("$t: ${execs:-0} executions, about $rate per second")
done
printf '%s\n' "${summary[@]}"
exit $status
