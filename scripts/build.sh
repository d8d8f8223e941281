#!/usr/bin/env bash
# Configures and builds Tavrel into build/ (Release with debug information).
# TAVREL_SYSTEM_SQLITE=ON builds against the system's libsqlite3 instead of the engine library
# that scripts/setup.sh fetched.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVREL_SYSTEM_SQLITE="${TAVREL_SYSTEM_SQLITE:-OFF}" > /dev/null
cmake --build build -j "$(nproc)"
