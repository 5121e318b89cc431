#!/usr/bin/env bash
# A client of one build against the server of the other, over loopback:
#
#   cross-target.sh FILE... -- SERVER COMMAND... -- CLIENT COMMAND...
#
# Every FILE must exist (the other build's programs); when one is missing the test is
# skipped (exit 77). The server is started with --listen 127.0.0.1:0 --quiet added, its
# "listening on" line read (at most 30 s), the client run with KIV_TEST_SERVER set to that
# address, and the server killed. The exit status is the client's.
set -uo pipefail
needed=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do needed+=("$1"); shift; done
shift
server=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do server+=("$1"); shift; done
shift
client=("$@")
for f in "${needed[@]}"; do
  if [ ! -e "$f" ]; then
    echo "skipped: $f is not built (build the other preset first; ./dev test does)"
    exit 77
  fi
done

out=$(mktemp)
log=$(mktemp)
"${server[@]}" --listen 127.0.0.1:0 --quiet >"$out" 2>"$log" &
pid=$!
cleanup() {
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -f "$out" "$log"
}
trap cleanup EXIT
address=""
for _ in $(seq 300); do
  address=$(sed -n 's/^listening on \([^[:space:]]*\).*/\1/p' "$out" | head -1)
  [ -n "$address" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$address" ]; then
  echo "the server did not start:"
  cat "$log"
  exit 1
fi
echo "server ${server[*]} listening on $address"
KIV_TEST_SERVER=$address "${client[@]}"
