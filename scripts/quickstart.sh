#!/usr/bin/env bash
# Installs what is missing, builds, and runs tavrel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build/tavrel || echo "tavrel exited with status $?"
