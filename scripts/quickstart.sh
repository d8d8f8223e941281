#!/usr/bin/env bash
# Installs what is missing, builds, and runs tavrel on a sample database with plenty of free pages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

work=build/quickstart
mkdir -p "$work"
# The sample run gets a log of its own.
export TAVREL_LOG="$work/Tavrel.log"
rm -f "$work/Tavrel.log"
scripts/make_sample_db.sh "$work/sample.db"
echo "Before: $(stat -c %s "$work/sample.db") bytes"
switches=(/L)
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then switches=(/N /L); fi
status=0
build/tavrel "$work/sample.db" "${switches[@]}" || status=$?
echo "tavrel exited with status $status"
echo "After:  $(stat -c %s "$work/sample.db") bytes"
echo "Log ($work/Tavrel.log):"
cat "$work/Tavrel.log"
exit "$status"
