# Sourced by the fetch scripts: puts sqlite3.c and sqlite3.h from folder `$inner` of npm package
# `$package` (its tarball `$tarball_name`) into `$cache`, each file checked against the SHA-256 sums
# in `$sums`; does nothing when the cached files already match. A tarball at `$tarball_override`
# (when set) is used instead of fetching one. `$tool` names the script in its messages, `$what` the
# source it fetches ("The engine's source").

expected_sum() {
  local sum
  sum=$(awk -v name="$1" '$1 !~ /^#/ && $2 == name { print $1 }' "$sums")
  if [ -z "$sum" ]; then
    echo "$tool: $sums has no sum for $1" >&2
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
    echo "$tool: SHA-256 mismatch for $name" >&2
    echo "  expected: $expected" >&2
    echo "  actual:   $actual" >&2
    echo "$what was not unpacked." >&2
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
  # Whatever is there is not the source the build is pinned to; it must not outlive a failed fetch.
  echo "$tool: $cache does not match $sums; fetching again"
  rm -rf "$cache"
fi

work=$(mktemp -d)
stage=""
trap 'rm -rf "$work" ${stage:+"$stage"}' EXIT

if [ -n "${tarball_override:-}" ]; then
  tarball=$tarball_override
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
[ -f "$tarball" ] || { echo "$tool: no tarball at $tarball" >&2; exit 1; }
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
echo "$what is in $cache"
