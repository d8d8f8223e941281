#!/usr/bin/env bash
# Installs the build in $1 as a user and a distribution would, and checks what they would check:
# every file in place, the systemd units where that prefix's systemd looks for them and starting
# the program installed with them, the installed program's log in its user's state folder (never
# beside it), the desktop entry valid, the manual page free of warnings, the units sound (where
# systemd-analyze can tell), and `cmake --install --strip` stripping every binary.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
fail() { echo "FAILED: $*"; status=1; }

# ExecStart's program, quoted and escaped as systemd reads it.
exec_start_program() {
  local p=${1//\\/\\\\}
  p=${p//%/%%}
  case $p in *[\ \"\']*) p="\"${p//\"/\\\"}\"" ;; esac
  printf '%s' "$p"
}

# The one line of ExecStart in the service under `units`.
exec_start() { grep -s '^ExecStart=' "$1/tavrel@.service" || true; }

# The prefixes a user and a distribution install to: a home folder's ~/.local (one with a blank
# and a "%" in its name too), /usr/local, and the package's /usr, the last two through DESTDIR.
home="$work/home"
odd_home="$work/my home%1"
mkdir -p "$home" "$odd_home"
for prefix in "$home/.local" "$odd_home/.local" /usr/local /usr; do
  case $prefix in
    /usr) destdir="$work/dest-usr" units=/usr/lib/systemd/user ;;
    /usr/local) destdir="$work/dest-local" units=/usr/local/share/systemd/user ;;
    *) destdir="" units="$prefix/share/systemd/user" ;;
  esac
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" > /dev/null
  root="$destdir$prefix"
  for f in bin/tavrel share/man/man1/tavrel.1.gz share/applications/tavrel.desktop \
           share/bash-completion/completions/tavrel share/icons/hicolor/16x16/apps/tavrel.png \
           share/icons/hicolor/48x48/apps/tavrel.png share/icons/hicolor/128x128/apps/tavrel.png \
           share/doc/tavrel/copyright share/doc/tavrel/changelog.gz; do
    [ -s "$root/$f" ] || fail "$prefix: not installed: $f"
  done
  for f in tavrel@.service tavrel@.timer; do
    [ -s "$destdir$units/$f" ] || fail "$prefix: $f not in $units"
  done
  # Units in a folder that prefix's systemd does not read are a timer that never fires.
  stray=$(cd "$destdir/" && find ."$prefix" -name 'tavrel@*' -not -path ".$units/*")
  [ -z "$stray" ] || fail "$prefix: units outside $units: $stray"
  want="ExecStart=$(exec_start_program "$prefix/bin/tavrel") %f /N /L"
  got=$(exec_start "$destdir$units")
  [ "$got" = "$want" ] || fail "$prefix: the service starts '$got', not '$want'"
  [ ! -e "$root/bin/tavrel.build-tree" ] || fail "$prefix: the build tree's mark was installed"
  [ -n "$(find "$root" -path '*/tavrel/libtavrel_window.so')" ] ||
    fail "$prefix: the window module is not installed"
done

# A relative prefix is the install's folder's: the service still starts an absolute path.
mkdir "$work/here"
(cd "$work/here" && cmake --install "$build" --prefix ../relative > /dev/null)
got=$(exec_start "$work/relative/share/systemd/user")
[ "$got" = "ExecStart=$work/relative/bin/tavrel %f /N /L" ] ||
  fail "a relative prefix: the service starts '$got'"

prefix="$home/.local"
"$prefix/bin/tavrel" --version | grep -q '^tavrel ' || fail "the installed program does not run"

# The installed program finds its module: a window run says nothing of a missing one.
db="$work/app.db"
sqlite3 "$db" "CREATE TABLE t(a); INSERT INTO t VALUES(1);"
err=$(cd "$work" && DISPLAY= QT_QPA_PLATFORM=offscreen "$prefix/bin/tavrel" "$db" /R 2>&1 >/dev/null) ||
  fail "the installed program failed a repair: $err"
case "$err" in *"no window"*) fail "the installed program did not find its window module: $err" ;; esac

# The installed program's log: in its user's state folder, made private, never in bin/, although
# this user could write bin/.
mode() { stat -c %a "$1"; }
run_logged() {
  env -u TAVREL_LOG DISPLAY= HOME="$home" "$@" "$prefix/bin/tavrel" "$db" /N /L > /dev/null 2>&1
}
if run_logged env -u XDG_STATE_HOME; then
  log="$home/.local/state/tavrel/Tavrel.log"
  [ -s "$log" ] || fail "no log in ~/.local/state/tavrel: $(find "$home" -name Tavrel.log)"
  [ -f "$log" ] && [ "$(mode "$log")" = 600 ] || fail "the log is not 0600"
  [ "$(mode "$home/.local/state/tavrel")" = 700 ] || fail "the log's folder is not 0700"
else
  fail "the installed program's /N /L job failed"
fi
state="$work/state"
run_logged env XDG_STATE_HOME="$state" || fail "the installed program's job failed with XDG_STATE_HOME"
[ -s "$state/tavrel/Tavrel.log" ] || fail "no log in \$XDG_STATE_HOME/tavrel"
run_logged env TAVREL_LOG="$work/chosen.log" || fail "the installed program's job failed with TAVREL_LOG"
[ -s "$work/chosen.log" ] || fail "TAVREL_LOG was not followed"
[ -z "$(find "$prefix/bin" -name 'Tavrel.log')" ] || fail "a log was written into bin/"

if command -v desktop-file-validate > /dev/null; then
  out=$(desktop-file-validate "$prefix/share/applications/tavrel.desktop" 2>&1) || fail "desktop entry: $out"
  [ -z "$out" ] || fail "desktop entry: $out"
else
  echo "desktop-file-validate not installed: desktop entry not validated"
fi

if command -v man > /dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/tavrel.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "manual page: $warnings"
  MANWIDTH=80 man -l "$prefix/share/man/man1/tavrel.1.gz" 2>/dev/null | grep -q 'TAVREL_LOG' ||
    fail "manual page does not render"
fi
# Compressed without a name or a time in the header (gzip -n): the same build, the same bytes.
for gz in "$prefix/share/man/man1/tavrel.1.gz" "$prefix/share/doc/tavrel/changelog.gz"; do
  gzip -t "$gz" || fail "$gz is not gzip"
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000 ] ||
    fail "$gz keeps a name or a time"
done

if command -v systemd-analyze > /dev/null; then
  # The odd prefix's quoted, escaped ExecStart, checked as systemd reads it.
  odd_units="$odd_home/.local/share/systemd/user"
  if out=$(cd "$odd_units" && systemd-analyze verify --man=no "tavrel@srv-app.db.service" \
           "tavrel@srv-app.db.timer" 2>&1); then
    :
  elif echo "$out" | grep -q "tavrel@"; then
    fail "systemd units: $out"
  else
    echo "systemd-analyze could not check here: $out" | head -2
  fi
fi

# Every binary stripped by `cmake --install --strip`, in any build (a release build strips without
# being asked: tests/package_test.sh checks that).
stripped="$work/stripped"
cmake --install "$build" --prefix "$stripped" --strip > /dev/null
elves=0
while IFS= read -r -d '' f; do
  head -c4 "$f" | grep -q $'\x7fELF' || continue
  elves=$((elves + 1))
  if readelf -S "$f" | grep -q '\.symtab'; then fail "not stripped by --strip: $f"; fi
done < <(find "$stripped" -type f -print0)
[ "$elves" = 2 ] || fail "expected the program and its module, found $elves binaries"
exit $status
