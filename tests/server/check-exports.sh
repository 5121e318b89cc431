#!/usr/bin/env bash
# check-exports.sh MODULE: the module's dynamic symbol table defines exactly the four COM
# entry points.
set -euo pipefail
expected=$'DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer'
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
