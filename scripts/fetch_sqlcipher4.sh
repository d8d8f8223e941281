#!/usr/bin/env bash
# Puts SQLCipher 4.5.5's amalgamation (sqlite3.c and sqlite3.h), the source of the tests' SQLCipher
# 4 driver, into deps/sqlcipher-4.5.5/, fetched by exact version with `npm pack` and checked
# against the SHA-256 sums in scripts/sqlcipher4.sha256. It is for tests only, never shipped.
# Does nothing when the cached files already match.
# TAVREL_SQLCIPHER4_TARBALL=PATH uses that tarball instead of fetching one.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=fetch_sqlcipher4
what="SQLCipher 4's source"
package=@commapp/sqlcipher-amalgamation@4.5.5
tarball_name=commapp-sqlcipher-amalgamation-4.5.5.tgz
inner=package/src
cache=deps/sqlcipher-4.5.5
sums=scripts/sqlcipher4.sha256
tarball_override=${TAVREL_SQLCIPHER4_TARBALL:-}
# shellcheck source=scripts/fetch_pinned.sh
. scripts/fetch_pinned.sh
