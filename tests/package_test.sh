#!/usr/bin/env bash
# Builds the Debian package from a release build and checks it as Debian would: its name, its
# dependencies (from dpkg-shlibdeps), its files under /usr only, the units and the program they
# start, the copyright file and the compressed change log and manual page, every binary stripped,
# the program run from the unpacked package logging into its user's state folder, and lintian
# reporting no error. A plain `cmake --install` of the release build must strip every binary too.
#
# $1: the source folder; $2: the build folder the tests run from. When that build is not a
# release build, a release build of its own is made (or brought up to date) in $2/release-package:
# one to four minutes the first time (the engine library), seconds after that.
# Exits 77 (skipped) when dpkg-deb, dpkg-shlibdeps or lintian is missing.
set -euo pipefail
src=$1
build=$2
for tool in dpkg-deb dpkg-shlibdeps lintian cpack readelf; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [ "$(cache_value CMAKE_BUILD_TYPE)" = Release ]; then
  release=$build
else
  release="$build/release-package"
  generator=$(cache_value CMAKE_GENERATOR)
  cmake -S "$src" -B "$release" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTAVREL_SYSTEM_SQLITE="$(cache_value TAVREL_SYSTEM_SQLITE)" > /dev/null
  cmake --build "$release" -j 4 > "$release/package-build.log" 2>&1 ||
    { tail -30 "$release/package-build.log"; exit 1; }
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$release/CMakeCache.txt")
arch=$(dpkg --print-architecture)
rm -f "$release"/package/*.deb
(cd "$release" && cpack -G DEB > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb="$release/package/tavrel_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  echo "FAILED: no $deb; cpack made: $(ls "$release/package")"
  exit 1
fi

[ "$(dpkg-deb -f "$deb" Package)" = tavrel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libqt6widgets6; do
  [[ ", $depends" == *", $lib (>= "* ]] || fail "Depends lacks a versioned $lib: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "files outside /usr: $outside"
for f in usr/bin/tavrel usr/share/man/man1/tavrel.1.gz usr/share/doc/tavrel/copyright \
         usr/share/doc/tavrel/changelog.gz usr/lib/systemd/user/tavrel@.service \
         usr/lib/systemd/user/tavrel@.timer usr/share/applications/tavrel.desktop; do
  [ -s "$root/$f" ] || fail "not in the package: /$f"
done
[ ! -e "$root/usr/share/systemd" ] || fail "units in /usr/share/systemd as well"
grep -qx 'ExecStart=/usr/bin/tavrel %f /N /L' "$root/usr/lib/systemd/user/tavrel@.service" ||
  fail "the service does not start /usr/bin/tavrel: $(grep ExecStart "$root/usr/lib/systemd/user/tavrel@.service")"
head -1 "$root/usr/share/doc/tavrel/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
zcat "$root/usr/share/doc/tavrel/changelog.gz" | head -1 |
  grep -q "^tavrel ($version) " || fail "the change log's first entry is not $version"

# Every binary stripped: in the package, and in a plain install of the release build.
stripped_check() {
  local where=$1 count=0
  while IFS= read -r -d '' f; do
    head -c4 "$f" | grep -q $'\x7fELF' || continue
    count=$((count + 1))
    if readelf -S "$f" | grep -q '\.symtab'; then fail "not stripped ($2): $f"; fi
  done < <(find "$where" -type f -print0)
  [ "$count" = 2 ] || fail "$2: expected the program and its module, found $count binaries"
}
stripped_check "$root" "in the package"
cmake --install "$release" --prefix "$work/installed" > /dev/null
stripped_check "$work/installed" "cmake --install of a release build"

# The unpacked program runs, finds its module, and logs into its user's state folder.
db="$work/app.db"
sqlite3 "$db" "CREATE TABLE t(a); INSERT INTO t VALUES(1);"
out=$(env -u TAVREL_LOG -u XDG_STATE_HOME HOME="$work/home" DISPLAY= QT_QPA_PLATFORM=offscreen \
      "$root/usr/bin/tavrel" "$db" /R /L 2>&1) || fail "the packaged program failed a repair: $out"
case "$out" in *"no window"*) fail "the packaged program did not find its module: $out" ;; esac
[ -s "$work/home/.local/state/tavrel/Tavrel.log" ] || fail "the packaged program's log is not in ~/.local/state/tavrel"
[ -z "$(find "$root" -name Tavrel.log)" ] || fail "the packaged program logged beside itself"

# lintian: no error (its warnings are printed for whoever reads the log).
report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$report" ] || echo "$report"
if echo "$report" | grep -q '^E: '; then fail "lintian reports errors"; fi
exit $status
