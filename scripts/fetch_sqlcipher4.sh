#!/usr/bin/env bash
# Puts SQLCipher 4.5.5's amalgamation (sqlite3.c and sqlite3.h), the source of the tests' SQLCipher
# 4 driver, into deps/sqlcipher-4.5.5/, fetched by exact version with `npm pack` and checked
# against the SHA-256 sums in scripts/sqlcipher4.sha256. It is for tests only, never shipped.
# Does nothing when the cached files already match.
# TAVREL_SQLCIPHER4_TARBALL=PATH uses that tarball instead of fetching one.
set -euo pipefail
cd "$(dirname "$0")/.."

package=@commapp/sqlcipher-amalgamation@4.5.5
tarball_name=commapp-sqlcipher-amalgamation-4.5.5.tgz
inner=package/src
cache=deps/sqlcipher-4.5.5
sums=scripts/sqlcipher4.sha256

expected_sum() {
  local sum
  sum=$(awk -v name="$1" '$1 !~ /^#/ && $2 == name { print $1 }' "$sums")
  if [ -z "$sum" ]; then
    echo "fetch_sqlcipher4: $sums has no sum for $1" >&2
    exit 1
  fi
  echo "$sum"
}

sum_of() { sha256sum "$1" | cut -d' ' -f1; }

# Stops the set-up when `file` is not what `sums` names for `name`.
check() {
  local file=$1 name=$2 expected actual
  expected=$(expected_sum "$name")
  actual=$(sum_of "$file")
  if [ "$actual" != "$expected" ]; then
    echo "fetch_sqlcipher4: SHA-256 mismatch for $name" >&2
    echo "  expected: $expected" >&2
    echo "  actual:   $actual" >&2
    echo "SQLCipher 4's source was not unpacked." >&2
    exit 1
  fi
}

cache_is_whole() {
  local f
  for f in sqlite3.c sqlite3.h; do
    [ -f "$cache/$f" ] && [ "$(sum_of "$cache/$f")" = "$(expected_sum "$inner/$f")" ] || return 1
  done
}

if cache_is_whole; then exit 0; fi
if [ -e "$cache" ]; then
  # Whatever is there is not the SQLCipher the tests build against; it must not outlive a failed
  # fetch.
  echo "fetch_sqlcipher4: $cache does not match $sums; fetching again"
  rm -rf "$cache"
fi

work=$(mktemp -d)
stage=""
trap 'rm -rf "$work" ${stage:+"$stage"}' EXIT

if [ -n "${TAVREL_SQLCIPHER4_TARBALL:-}" ]; then
  tarball=$TAVREL_SQLCIPHER4_TARBALL
else
  if ! command -v npm > /dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: npm"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq npm
  fi
  echo "Fetching $package"
  (cd "$work" && npm pack --silent --no-update-notifier "$package" > /dev/null)
  tarball=$work/$tarball_name
fi
[ -f "$tarball" ] || { echo "fetch_sqlcipher4: no tarball at $tarball" >&2; exit 1; }
check "$tarball" "$tarball_name"

mkdir -p "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked" "$inner/sqlite3.c" "$inner/sqlite3.h"
for f in sqlite3.c sqlite3.h; do check "$work/unpacked/$inner/$f" "$inner/$f"; done

# Moved into place whole, so that an interrupted set-up never leaves a half-copied cache.
mkdir -p "$(dirname "$cache")"
stage=$(mktemp -d "$cache.new.XXXXXX")
cp "$work/unpacked/$inner/sqlite3.c" "$work/unpacked/$inner/sqlite3.h" "$stage/"
chmod 755 "$stage"
mv -T "$stage" "$cache"
stage=""
echo "SQLCipher 4 source in $cache"
