#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]: builds the libFuzzer targets with clang and runs each
# (or the named ones) for SECONDS. The fuzzer grows a working corpus in the build folder
# and reads the seeds of fuzz/corpus/<target>, which stay small; an input that crashes,
# hangs, leaks or runs out of memory is kept in fuzz/corpus/<target> (crash-*, timeout-*,
# leak-*, oom-*), where ./dev test replays it. Prints each target's executions per second
# at the end.
#
# Environment: KIV_FUZZ_BUILD, the build folder (default build/posix-fuzz);
# KIV_FUZZ_JOBS, how many targets run at once (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
if ! [[ $secs =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ]; then
  echo "usage: fuzz/run.sh SECONDS [TARGET...] (SECONDS at least 1)" >&2
  exit 2
fi
build=${KIV_FUZZ_BUILD:-build/posix-fuzz}
jobs=${KIV_FUZZ_JOBS:-1}
# The compiler and the sanitizer flags are the preset's (CMakePresets.json).
cmake --preset posix-fuzz -B "$build" -Wno-dev >/dev/null
if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(cd fuzz && ls fuzz_*.cmake 2>/dev/null | sed 's/\.cmake$//')
fi
[ -n "$targets" ] || { echo "no fuzz targets" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" --target $targets

run_one() {
  local t=$1 seeds=fuzz/corpus/$1 work=$build/corpus/$1
  mkdir -p "$seeds" "$work"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  local log=$build/$t.log
  echo "==> $t for ${secs}s"
  # The unit targets bind one object for the whole run; that one allocation is meant.
  if ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
     "$build/bin/$t" "$work" "$seeds" "${dict[@]}" -max_total_time="$secs" -timeout=10 \
       -rss_limit_mb=2048 -artifact_prefix="$seeds/" -print_final_stats=1 >"$log" 2>&1; then
    echo 0 >"$build/$t.rc"
  else
    echo "$t FOUND A FAILURE (kept in $seeds); see $log"
    echo 1 >"$build/$t.rc"
  fi
}

running=0
for t in $targets; do
  if [ "$jobs" -gt 1 ]; then
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  else
    run_one "$t"
  fi
done
wait

summary=()
status=0
for t in $targets; do
  [ "$(cat "$build/$t.rc" 2>/dev/null || echo 1)" = 0 ] || status=1
  execs=$(grep -E 'stat::number_of_executed_units' "$build/$t.log" | awk '{print $2}' | tail -1)
  rate=$(( ${execs:-0} / secs ))
  summary+=("$t: ${execs:-0} executions, about $rate per second")
done
printf '%s\n' "${summary[@]}"
exit $status
