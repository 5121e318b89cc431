#!/usr/bin/env bash
# The man page and the bash completion that kivio makes from its own definitions: the
# script parses and completes what a user types, the page names every command and, where
# groff is installed, renders without a warning.
#   check-docs.sh KIVIO MANPAGE COMPLETION
set -euo pipefail
kivio=$1 man=$2 completion=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

bash -n "$completion" || fail "the completion script does not parse"
# shellcheck disable=SC1090
source "$completion"
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kivio
    echo "${COMPREPLY[*]}"
}
expect() {
    local want=$1; shift
    local got
    got=$(complete_line "$@")
    [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}
url=/c1/IOSYSTEM/IOBUSES/b1/d8
expect "$url /c1/IOSYSTEM/IOBUSES/b1/d16" "$kivio" /c1/IOSYSTEM/IOBUSES/b1/d
expect "read" "$kivio" "$url" rea
expect "inputs outputs" "$kivio" "$url" read ""
expect "--portion" "$kivio" "$url" read inputs --po
expect "--help --portion --interval --count" "$kivio" "$url" read inputs --
expect "1 2 3" "$kivio" --class ""
expect "state values" "$kivio" "$url" watch --poll 10 ""
expect "export" "$kivio" system ""

commands=$("$kivio" --help | sed -n '/^Commands:/,/^$/p' | awk '/^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands in kivio --help"
for c in $commands; do
    grep -q "^\.SS $c\$" "$man" || fail "the man page has no section for $c"
done
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$man" 2>&1) || true
    [ -z "$warnings" ] || fail "groff: $warnings"
fi
exit $failed
