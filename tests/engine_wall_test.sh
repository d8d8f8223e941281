#!/usr/bin/env bash
# Only the engine knows SQLite: no file outside it (libraries, objects, test programs) defines or
# wants a symbol of SQLite's C API. The engine library itself must show them, so that an nm that
# reads nothing cannot pass. Usage: engine_wall_test.sh ENGINE_LIBRARY FILE...
set -uo pipefail
engine=$1
shift

# Prints "file: symbol" for every SQLite symbol nm finds in $1; fails when nm cannot read it.
sqlite_symbols() {
  local out
  out=$(nm -A -P "$1" 2> /dev/null) || { echo "engine_wall: nm cannot read $1" >&2; return 2; }
  awk '$2 ~ /^sqlite3/ { print $1, $2 }' <<< "$out"
}

found=$(sqlite_symbols "$engine") || exit 1
if [ -z "$found" ]; then
  echo "FAIL: no SQLite symbol in the engine library $engine" >&2
  exit 1
fi

# A target's objects arrive as one argument, separated by semicolons.
files=()
for arg in "$@"; do
  IFS=';' read -ra parts <<< "$arg"
  files+=("${parts[@]}")
done

failures=0
for f in "${files[@]}"; do
  found=$(sqlite_symbols "$f") || { failures=$((failures + 1)); continue; }
  if [ -n "$found" ]; then
    echo "FAIL: $f reaches SQLite past the engine:" >&2
    head -n 5 <<< "$found" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "engine_wall: no SQLite symbol in ${#files[@]} files outside the engine"
