#!/usr/bin/env bash
# Installs the Debian packages that building and testing Tavrel need, when any is missing.
set -euo pipefail

# desktop-file-utils and man-db only check what is installed: the desktop entry, the manual page.
packages=(g++ cmake ninja-build qt6-base-dev libsqlite3-dev libgtest-dev sqlite3 desktop-file-utils
  man-db)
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
