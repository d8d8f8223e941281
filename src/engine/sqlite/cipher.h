// Password-protected databases: the cipher schemes a password is tried with, and connections
// opened with the key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret.h"

namespace tavrel {

namespace sqlite {
class Connection;
}

struct CipherScheme {
  const char* name;   // as the library names its cipher: "sqlcipher", "chacha20", ...
  int legacy;         // for SQLCipher: the version whose defaults apply (4, 3, 2, 1); else 0
  const char* title;  // for people: "SQLCipher 4", "ChaCha20", ...
  bool salted;        // the file's first 16 bytes are the salt its key is derived with
  bool mac;           // each page carries a MAC: a damaged page does not decrypt
  // How its library sums a rollback journal's record: over the plain page (SQLite3 Multiple
  // Ciphers' own schemes) or over the page as stored (SQLCipher, whose format this is).
  bool journal_sums_plain;
};

// The schemes in the order a password is tried: SQLCipher 4, 3, 2, 1 with their defaults,
// ChaCha20, AES-256, AES-128, RC4, Ascon. Empty when the library has no ciphers.
const std::vector<CipherScheme>& CipherSchemes();

// How a database is opened: plain, or with its password and, once known, its scheme.
class PageCipher;

struct DatabaseKey {
  Secret password;                     // "" for a plain database
  std::optional<CipherScheme> scheme;  // set once a scheme opened the database
  uint32_t page_size = 0;              // an encrypted database's, once its scheme opened it
  // The file's first bytes (its first page, in whatever page size) and its length, read before
  // any connection: the schemes are tried on a copy of them, never on the file itself.
  std::string head;
  int64_t size = 0;
  // Set when the scheme was settled from pages after the first, which itself does not decrypt or
  // read as a database header: the password is right, the first page is damaged.
  bool first_page_damaged = false;
  bool encrypted() const { return scheme.has_value(); }
  // Settles the scheme that opened the database, with its page size.
  void Settle(const CipherScheme& opened, uint32_t opened_page_size);
  // Takes the scheme `earlier` settled for the same file and password, and its page cipher;
  // nothing when the file's first 16 bytes (a salted scheme's salt) are no longer `earlier`'s.
  void KeepSchemeOf(const DatabaseKey& earlier);
  // The page cipher of the settled scheme, made on first use (a key derivation) and shared by the
  // key's copies made after Settle. Raises as PageCipher's constructor.
  const PageCipher& cipher() const;

 private:
  struct CipherSlot;
  std::shared_ptr<CipherSlot> cipher_;
};

// Returns the key for `connect` ("" or ";pwd=" and the password) on the database file at `path`:
// a file that begins as a plain SQLite file needs no password, whatever was given. Reads the
// file's first bytes, with the first page as a WAL beside it last committed it: call it before any
// connection to the file is open.
DatabaseKey KeyFor(const std::string& path, const std::string& connect);

// Raises 3200 "Not a valid password. (Or the file's first page is damaged.)": no scheme reads
// the file's first page nor any page after it.
[[noreturn]] void RaiseNotAValidPassword();

// Raises 3011 "database disk image is malformed; its first page is damaged": the password opens
// the file's later pages, but not its first, which holds the header and the schema's root.
[[noreturn]] void RaiseFirstPageDamaged();

// Settles the scheme and page size of `key`'s encrypted database from a copy of its first bytes,
// without opening the database itself; returns false when no scheme reads them (or there is no
// password). When no scheme reads the first page but one decrypts a later page (its MAC holds, or
// where the scheme has none, it reads as a b-tree page), settles that one with first_page_damaged
// set. Raises an errno error when no copy can be made.
bool SettleScheme(DatabaseKey& key);

// Applies `scheme` and `password` to `db`, before its first read (or a new file's first write).
void ApplyKey(sqlite::Connection& db, const CipherScheme& scheme, const std::string& password);

// Opens `path` (absolute) with `flags` and a busy timeout under `key`: plain, or keyed with the
// scheme found before, or with each scheme in turn until the schema can be read, which is then kept
// in `key`. With `keep_wal`, the connection's close leaves a WAL as it is (no checkpoint, no
// delete), from before its first read. Raises 3200 "Not a valid password. (...)" when no scheme
// opens it, 3011 as RaiseFirstPageDamaged when only its later pages decrypt, 3026 for a plain file
// that is not a database.
std::unique_ptr<sqlite::Connection> OpenWithKey(const std::string& path, int flags,
                                                DatabaseKey& key, int busy_timeout_ms,
                                                bool keep_wal = false);

}  // namespace tavrel
