// Test helpers for encrypted databases, for the engine's tests (they link the engine's library).
#pragma once

#include <string>

#include "engine/sqlite/cipher.h"

namespace tavrel::testing {

// The scheme `title` names (CipherScheme::title); nullptr when the library has none such.
const CipherScheme* SchemeNamed(const std::string& title);

// What the library native to `scheme`'s format reads of `db` with `password`: its integrity
// check, then each row of `sql` (columns joined by '|'), or the error it gives. SQLCipher's
// formats are read by SQLCipher itself (SQLCipher 3 by Debian's sqlcipher shell, the others by
// the tests' SQLCipher 4 driver in their compatibility mode), the rest by the engine's library. A
// hot journal or a WAL beside `db` is taken in.
std::string NativeRead(const CipherScheme& scheme, const std::string& db,
                       const std::string& password, const std::string& sql);

// The same as the engine's library reads it, keyed with `scheme` (plain when nullptr).
std::string EngineRead(const std::string& db, const CipherScheme* scheme,
                       const std::string& password, const std::string& sql);

}  // namespace tavrel::testing
