#!/usr/bin/env bash
# Installs the build in $1 into a fresh prefix and checks what a distribution would check: every
# file in place, the desktop entry valid, the manual page free of warnings, the systemd units
# sound (where systemd-analyze can tell).
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null

status=0
fail() { echo "FAILED: $*"; status=1; }
for f in bin/tavrel share/man/man1/tavrel.1 share/applications/tavrel.desktop \
         share/bash-completion/completions/tavrel lib/systemd/user/tavrel@.service \
         lib/systemd/user/tavrel@.timer share/icons/hicolor/16x16/apps/tavrel.png \
         share/icons/hicolor/48x48/apps/tavrel.png share/icons/hicolor/128x128/apps/tavrel.png; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
"$prefix/bin/tavrel" --version | grep -q '^tavrel ' || fail "the installed program does not run"
module=$(find "$prefix" -path '*/tavrel/libtavrel_window.so' | head -1)
[ -n "$module" ] || fail "the window module is not installed"
# The installed program finds its module: a window run says nothing of a missing one.
db="$prefix/app.db"
sqlite3 "$db" "CREATE TABLE t(a); INSERT INTO t VALUES(1);"
err=$(cd "$prefix" && DISPLAY= QT_QPA_PLATFORM=offscreen "$prefix/bin/tavrel" "$db" /R 2>&1 >/dev/null) ||
  fail "the installed program failed a repair: $err"
case "$err" in *"no window"*) fail "the installed program did not find its window module: $err" ;; esac

if command -v desktop-file-validate > /dev/null; then
  out=$(desktop-file-validate "$prefix/share/applications/tavrel.desktop" 2>&1) || fail "desktop entry: $out"
  [ -z "$out" ] || fail "desktop entry: $out"
else
  echo "desktop-file-validate not installed: desktop entry not validated"
fi

if command -v man > /dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/tavrel.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "manual page: $warnings"
  MANWIDTH=80 man -l "$prefix/share/man/man1/tavrel.1" 2>/dev/null | grep -q 'TAVREL_LOG' ||
    fail "manual page does not render"
fi

grep -q "^ExecStart=$prefix/bin/tavrel %f /N /L\$\|^ExecStart=/.*/bin/tavrel %f /N /L\$" \
  "$prefix/lib/systemd/user/tavrel@.service" || fail "service does not run the installed program"
if command -v systemd-analyze > /dev/null; then
  units=$(mktemp -d)
  sed "s|^ExecStart=[^ ]*|ExecStart=$prefix/bin/tavrel|" "$prefix/lib/systemd/user/tavrel@.service" \
    > "$units/tavrel@.service"
  cp "$prefix/lib/systemd/user/tavrel@.timer" "$units/"
  if out=$(cd "$units" && systemd-analyze verify --man=no "tavrel@srv-app.db.service" \
           "tavrel@srv-app.db.timer" 2>&1); then
    :
  elif echo "$out" | grep -q "tavrel@"; then
    fail "systemd units: $out"
  else
    echo "systemd-analyze could not check here: $out" | head -2
  fi
  rm -rf "$units"
fi
exit $status
