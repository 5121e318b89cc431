#!/usr/bin/env bash
# The shared simulated controller, as ./dev demo shows it: a kivsimd on a free port, a
# write from one kivio process read back by another while a watch in the background sees
# it, then the server stopped (the failure text), started again on the same port, and the
# watch's re-armed event.
#
#   tools/kivio/demo-server.sh BIN_DIR
set -euo pipefail
bin=${1:?usage: demo-server.sh BIN_DIR}
url=/c1/IOSYSTEM/IOBUSES/b2/d32
tmp=$(mktemp -d)
server=""
watch=""

cleanup() {
  [ -n "$watch" ] && kill -INT "$watch" 2>/dev/null && wait "$watch" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

say() { printf '\n==> %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@" || true; }

# Starts kivsimd on $1 and waits (at most 10 s) for its "listening on" line.
start_server() {
  "$bin/kivsimd" --listen "$1" >"$tmp/kivsimd.out" 2>>"$tmp/kivsimd.log" &
  server=$!
  for _ in $(seq 100); do
    if grep -q '^listening on ' "$tmp/kivsimd.out" 2>/dev/null; then
      address=$(sed -n 's/^listening on //p' "$tmp/kivsimd.out")
      echo "kivsimd $server listening on $address"
      return 0
    fi
    sleep 0.1
  done
  echo "kivsimd did not start:" >&2
  cat "$tmp/kivsimd.log" >&2
  exit 1
}

# Waits (at most $2 seconds) until the watch has printed $1 event lines.
wait_events() {
  for _ in $(seq $(( $2 * 10 ))); do
    [ "$(grep -c '^ *[0-9]\+  ' "$tmp/watch.out" || true)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

say "A shared simulated controller: kivsimd on a free loopback port"
start_server 127.0.0.1:0
kivio() { "$bin/kivio" --server "$address" "$@"; }

say "kivio units names the server it talks to"
show kivio units

say "A watch in the background (another kivio process) subscribes to $url"
"$bin/kivio" --server "$address" "$url" watch values --seconds 60 >"$tmp/watch.out" 2>&1 &
watch=$!
for _ in $(seq 100); do
  grep -q '^event' "$tmp/watch.out" 2>/dev/null && break
  sleep 0.1
done
cat "$tmp/watch.out"

say "One kivio process writes output bits, another reads them back"
show kivio "$url" write outputs 1 0xA5 0xFF
show kivio "$url" read outputs
wait_events 1 10 || true
echo "the watch saw:"
sed -n '3,$p' "$tmp/watch.out"

say "The server stops; a request now fails at once, with the text that names the server"
kill "$server"
wait "$server" 2>/dev/null || true
server=""
show kivio "$url" props
show kivio units

say "The server starts again on the same port (from its system description)"
start_server "$address"
echo "the watch's subscription is made again by itself and tells the current values once:"
wait_events 2 15 || echo "(no re-armed event within 15 s)"
sed -n '3,$p' "$tmp/watch.out"

say "The server's log"
cat "$tmp/kivsimd.log"
