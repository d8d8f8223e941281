#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tavrel need, when any is missing, and
# fetches the engine library's source (scripts/fetch_engine.sh) and, for the tests only, SQLCipher
# 4's (scripts/fetch_sqlcipher4.sh).
# TAVREL_SYSTEM_SQLITE=ON prepares a build against the system's libsqlite3 instead: it installs
# libsqlite3-dev and fetches no engine.
set -euo pipefail
cd "$(dirname "$0")/.."

# sqlite3 and sqlcipher are independent clients for the tests and benchmarks, never linked;
# desktop-file-utils and man-db check what is installed: the desktop entry, the manual page.
packages=(g++ cmake ninja-build qt6-base-dev libgtest-dev sqlite3 sqlcipher desktop-file-utils
  man-db)
system_sqlite=${TAVREL_SYSTEM_SQLITE:-OFF}
if [ "$system_sqlite" = ON ]; then packages+=(libsqlite3-dev); fi
# For tests only: a real X server and the tools that find and photograph the window on it.
packages+=(xvfb x11-apps x11-utils)
# For tests only: `cpack -G DEB`'s dependency list (dpkg-dev's dpkg-shlibdeps, file) and the
# package's check (lintian).
packages+=(dpkg-dev file lintian)
# For tests only: GIO's tool, which finds the default opener of a file type as a desktop does.
packages+=(libglib2.0-bin)
# For the tests' SQLCipher 4 driver only: its OpenSSL crypto. (Its fetch, like the engine's,
# installs npm itself when it needs it.)
packages+=(libssl-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
if [ "$system_sqlite" != ON ]; then scripts/fetch_engine.sh; fi
scripts/fetch_sqlcipher4.sh
