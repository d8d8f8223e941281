#!/usr/bin/env bash
# scripts/fetch_engine.sh given tarballs through TAVREL_ENGINE_TARBALL: one that is not the expected
# one stops the set-up with both sums named and nothing unpacked; a matching one is unpacked once.
# Each case runs a copy of the script in a folder of its own, so the real cache is never touched
# and nothing is fetched. Usage: fetch_engine_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
name=""
fail() {
  echo "FAIL [$name]: $*" >&2
  failures=$((failures + 1))
}
sum_of() { sha256sum "$1" | cut -d' ' -f1; }

# A checkout of its own: the scripts and the sums file, nothing else.
new_tree() {
  tree=$work/$1
  mkdir -p "$tree/scripts"
  cp "$source_dir/scripts/fetch_engine.sh" "$source_dir/scripts/fetch_pinned.sh" \
    "$source_dir/scripts/engine.sha256" "$tree/scripts/"
}

# Writes a tarball laid out like the npm package, whose sqlite3.c holds `$2`.
make_tarball() {
  local out=$1 body=$2 dir
  dir=$(mktemp -d "$work/pkg.XXXXXX")
  mkdir -p "$dir/package/deps/sqlite3"
  printf '%s\n' "$body" > "$dir/package/deps/sqlite3/sqlite3.c"
  printf '/* header */\n' > "$dir/package/deps/sqlite3/sqlite3.h"
  tar -czf "$out" -C "$dir" package
}

# Replaces the sum listed for `name` in the tree's sums file.
set_sum() {
  local name=$1 sum=$2
  sed -i "s|^[0-9a-f]*  $name\$|$sum  $name|" "$tree/scripts/engine.sha256"
  grep -q "^$sum  $name\$" "$tree/scripts/engine.sha256" || fail "no line for $name to change"
}

listed_sum() { awk -v n="$1" '$2 == n { print $1 }' "$source_dir/scripts/engine.sha256"; }

run_fetch() {
  TAVREL_ENGINE_TARBALL=$1 "$tree/scripts/fetch_engine.sh" > "$work/out" 2> "$work/err"
}

expect_refused() {
  local expected=$1 actual=$2
  run_fetch "$3" && fail "the set-up went on"
  grep -q "expected: $expected" "$work/err" || fail "expected sum not named: $(cat "$work/err")"
  grep -q "actual:   $actual" "$work/err" || fail "actual sum not named: $(cat "$work/err")"
  if [ -e "$tree/deps" ] && [ -n "$(find "$tree/deps" -mindepth 1 -print -quit)" ]; then
    fail "left behind: $(find "$tree/deps" -mindepth 1)"
  fi
}

name="tampered tarball"
new_tree tampered
make_tarball "$work/tampered.tgz" "int tampered;"
expect_refused "$(listed_sum better-sqlite3-multiple-ciphers-13.0.3.tgz)" \
  "$(sum_of "$work/tampered.tgz")" "$work/tampered.tgz"

name="tarball as listed, sqlite3.c altered inside"
new_tree inner
make_tarball "$work/inner.tgz" "int altered;"
set_sum better-sqlite3-multiple-ciphers-13.0.3.tgz "$(sum_of "$work/inner.tgz")"
printf 'int altered;\n' > "$work/altered.c"
expect_refused "$(listed_sum package/deps/sqlite3/sqlite3.c)" "$(sum_of "$work/altered.c")" \
  "$work/inner.tgz"

name="a stale cache does not outlive a refused tarball"
new_tree stale
mkdir -p "$tree/deps/sqlite3mc-2.4.0"
printf 'int stale;\n' > "$tree/deps/sqlite3mc-2.4.0/sqlite3.c"
expect_refused "$(listed_sum better-sqlite3-multiple-ciphers-13.0.3.tgz)" \
  "$(sum_of "$work/tampered.tgz")" "$work/tampered.tgz"

name="a matching tarball is unpacked, and the cache then serves without one"
new_tree matching
make_tarball "$work/matching.tgz" "int engine;"
mkdir -p "$work/matching-files" && tar -xzf "$work/matching.tgz" -C "$work/matching-files"
inner=$work/matching-files/package/deps/sqlite3
set_sum better-sqlite3-multiple-ciphers-13.0.3.tgz "$(sum_of "$work/matching.tgz")"
set_sum package/deps/sqlite3/sqlite3.c "$(sum_of "$inner/sqlite3.c")"
set_sum package/deps/sqlite3/sqlite3.h "$(sum_of "$inner/sqlite3.h")"
run_fetch "$work/matching.tgz" || fail "refused: $(cat "$work/err")"
for f in sqlite3.c sqlite3.h; do
  cmp -s "$inner/$f" "$tree/deps/sqlite3mc-2.4.0/$f" || fail "$f not unpacked as it was"
done
[ "$(ls -A "$tree/deps")" = "sqlite3mc-2.4.0" ] || fail "more than the cache: $(ls -A "$tree/deps")"
run_fetch "$work/no-such.tgz" || fail "the whole cache was fetched again: $(cat "$work/err")"

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "fetch_engine: all cases passed"
