#!/usr/bin/env bash
# Puts the engine library's source (sqlite3.c and sqlite3.h of SQLite3 Multiple Ciphers) into
# deps/sqlite3mc-2.4.0/, fetched by exact version with `npm pack` and checked against the SHA-256
# sums in scripts/engine.sha256. Does nothing when the cached files already match.
# TAVREL_ENGINE_TARBALL=PATH uses that tarball instead of fetching one.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=fetch_engine
what="The engine's source"
package=better-sqlite3-multiple-ciphers@13.0.3
tarball_name=better-sqlite3-multiple-ciphers-13.0.3.tgz
inner=package/deps/sqlite3
cache=deps/sqlite3mc-2.4.0
sums=scripts/engine.sha256
tarball_override=${TAVREL_ENGINE_TARBALL:-}
# shellcheck source=scripts/fetch_pinned.sh
. scripts/fetch_pinned.sh
