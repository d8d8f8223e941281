#!/usr/bin/env bash
# Installs the build in $1 for one user and checks, with GIO's own lookup, that a viewer of SQLite
# files installed beside Tavrel stays their default opener, and that the desktop entry asks first.
# Exits 77 when GIO's tool (gio) or the index maker (update-desktop-database) is not installed.
set -euo pipefail
build=$1
for tool in gio update-desktop-database; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

home="$root/home"
cmake --install "$build" --prefix "$home/.local" > /dev/null
entry="$home/.local/share/applications/tavrel.desktop"
[ -s "$entry" ] || { echo "FAILED: no desktop entry installed per user"; exit 1; }
grep -qx 'Exec=tavrel --ask %f' "$entry" || fail "the entry does not ask first: $(grep '^Exec=' "$entry")"

# A viewer as a distribution installs one: its entry in the system's folder, a program on PATH that
# notes what it was asked to open.
system="$root/usr/share"
mkdir -p "$system/applications" "$root/viewer"
cat > "$system/applications/sqlitebrowser.desktop" <<'END'
[Desktop Entry]
Type=Application
Name=DB Browser for SQLite
Exec=sqlitebrowser %f
MimeType=application/vnd.sqlite3;application/x-sqlite3;
END
cat > "$root/viewer/sqlitebrowser" <<END
#!/bin/sh
echo "\$1" >> "$root/viewer/opened"
END
chmod +x "$root/viewer/sqlitebrowser"
# What a file's type is found by, as on the machine; nothing else of the machine's.
[ -d /usr/share/mime ] && ln -s /usr/share/mime "$system/mime"
mkdir -p "$root/config" "$root/config-dirs"

# Only what names this tree: no association or application of the machine's counts.
in_tree() {
  env -i PATH="$home/.local/bin:$root/viewer:/usr/bin:/bin" HOME="$home" LANG=C.UTF-8 \
    XDG_DATA_HOME="$home/.local/share" XDG_DATA_DIRS="$system" XDG_CONFIG_HOME="$root/config" \
    XDG_CONFIG_DIRS="$root/config-dirs" DISPLAY= WAYLAND_DISPLAY= "$@"
}

# A double-click as a file manager makes it: the viewer opens the file, which stays as it was.
double_click() {
  local db="$root/app.db"
  rm -f "$db" "$root/viewer/opened"
  sqlite3 "$db" "CREATE TABLE t(a); INSERT INTO t VALUES(1); DELETE FROM t;"
  local before
  before=$(sha256sum < "$db")
  in_tree gio open "$db"
  for _ in $(seq 100); do [ -s "$root/viewer/opened" ] && break; sleep 0.05; done
  [ "$(cat "$root/viewer/opened" 2> /dev/null)" = "$db" ] ||
    fail "$1: gio open did not open the viewer"
  [ "$(sha256sum < "$db")" = "$before" ] || fail "$1: gio open changed the file"
}
can_double_click=no
if [ -e "$system/mime/application/vnd.sqlite3.xml" ] && command -v sqlite3 > /dev/null; then
  can_double_click=yes
else
  echo "shared-mime-info or sqlite3 not installed: no double-click tried"
fi

# Where Tavrel's entry is: installed per user (searched before the system's folder), and beside the
# viewer's (a package). Each folder indexed, as a desktop and a package's triggers do; GIO reads
# the types of an entry from the index.
for layout in "per user" "beside the viewer"; do
  if [ "$layout" = "beside the viewer" ]; then
    mv "$entry" "$system/applications/tavrel.desktop"
  fi
  for folder in "$home/.local/share/applications" "$system/applications"; do
    update-desktop-database "$folder"
  done
  for type in application/vnd.sqlite3 application/x-sqlite3; do
    answer=$(in_tree gio mime "$type" | sed -n 1p)
    case "$answer" in
      *": sqlitebrowser.desktop") ;;
      *) fail "$layout, $type: $answer" ;;
    esac
  done
  if [ $can_double_click = yes ]; then double_click "$layout"; fi
done

[ $status -eq 0 ] && echo "a viewer stays the default opener; the entry asks first"
exit $status
