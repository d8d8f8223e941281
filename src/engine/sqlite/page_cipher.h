// An encrypted database's pages as stored, turned into plain pages and back outside SQLite's
// pager: for Tavrel's own rollback journal (whose checksums some formats sum over the plain page)
// and for reading a damaged file page by page.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/sqlite/cipher.h"

namespace tavrel {

class PageCipher {
 public:
  // Derives the key of `key`'s settled scheme and password from its file's first bytes (`head`),
  // on a connection of its own to a private copy of them: the database itself is not opened, and a
  // damaged first page beyond its salt does not stop it. Raises as ApplyKey, or 3001 when the
  // build has no page cipher. Safe to use from several threads.
  explicit PageCipher(const DatabaseKey& key);
  ~PageCipher();
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;

  // Turns `page`, stored as page `pgno` of a file of `size`-byte pages, into its plain bytes in
  // place; false when it does not decrypt (its MAC fails), and `page` is then undefined.
  bool Decrypt(uint32_t pgno, uint8_t* page, uint32_t size) const;
  // Turns the plain `page` into the bytes stored for page `pgno`, in place; false on failure.
  bool Encrypt(uint32_t pgno, uint8_t* page, uint32_t size) const;
  // The bytes at the end of each page that hold the cipher's IV and MAC, never page content.
  int reserved() const;

 private:
  struct Keyed;
  std::unique_ptr<Keyed> keyed_;
};

}  // namespace tavrel
