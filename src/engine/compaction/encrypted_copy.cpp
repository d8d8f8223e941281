/*
 * Checks, reads and patches page 1 of encrypted files, where the salt and the SQLite header lie. A
 * caller takes the database's first page with FirstPageAsStored before the copy is made, passes
 * the finished copy through CheckEncryptedCopy, then gives both to ReadyEncryptedCopy. That last
 * step decrypts the two pages in memory, compares them and rewrites page 1 of the copy alone. A
 * copy that does not fit raises an error before anything is written to it.
 */
#include "engine/compaction/encrypted_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "engine/format/file_format.h"
#include "engine/sqlite/page_cipher.h"
#include "engine/sqlite/sqlite.h"
#include "engine/waiting.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

[[noreturn]] void RaiseUnfit(const char* why) {
  throw RuntimeError(kErrEngineBase + SQLITE_INTERNAL, std::string("the compacted copy ") + why);
}

// Takes the page by value, so the caller's ciphertext stays as it was for later comparisons.
std::string Plain(const DatabaseKey& key, std::string page) {
  if (!key.cipher().Decrypt(1, reinterpret_cast<uint8_t*>(page.data()), key.page_size)) {
    RaiseUnfit("does not decrypt");
  }
  return page;
}

}  // namespace

void CheckEncryptedCopy(const std::string& path, DatabaseKey key) {
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  char magic[sizeof format::kHeaderMagic] = {};
  // A readable SQLite magic means the pages were written without the cipher. A file that cannot be
  // opened or is shorter than the magic ends the same way.
  if (!fd || ::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, format::kHeaderMagic, sizeof magic) == 0) {
    ::truncate(path.c_str(), 0);
    RaiseUnfit("is not encrypted");
  }
  OpenWithKey(path, SQLITE_OPEN_READONLY, key, 0)->Close();
}

Encryption EncryptionOf(const DatabaseKey& key) {
  Encryption encryption;
  encryption.page_size = key.page_size;
  if (key.scheme && key.scheme->journal_sums_plain) {
    const PageCipher* cipher = &key.cipher();
    const uint32_t size = key.page_size;
    // Holds a pointer to the key's cipher, not a copy: the cipher must outlive the returned
    // Encryption.
    encryption.plain = [cipher, size](uint32_t page, uint8_t* bytes) {
      return cipher->Decrypt(page, bytes, size);
    };
  }
  return encryption;
}

std::string FirstPageAsStored(const std::string& path, const FileFingerprint& before,
                              const DatabaseKey& key, const std::string& step) {
  std::string page(key.page_size, '\0');
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  const ssize_t n = ::pread(fd.get(), page.data(), page.size(), 0);
  if (n < 0) RaiseFromErrno(path);
  // A short read counts as a change too, so the page returned is always whole.
  if (static_cast<size_t>(n) != page.size() ||
      std::memcmp(page.data(), before.header.data(), before.header.size()) != 0) {
    RaiseChanged(step);
  }
  return page;
}

void ReadyEncryptedCopy(const std::string& copy, const std::string& first_page,
                        const DatabaseKey& key) {
  const uint32_t size = key.page_size;
  std::string stored(size, '\0');
  UniqueFd fd(::open(copy.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) RaiseFromErrno(copy);
  const ssize_t n = ::pread(fd.get(), stored.data(), size, 0);
  if (n < 0) RaiseFromErrno(copy);
  if (static_cast<uint32_t>(n) != size) RaiseUnfit("is shorter than a page");
  // Connections that keep the database open keep the key they derived from its salt.
  if (key.scheme->salted && stored.compare(0, 16, first_page, 0, 16) != 0) {
    RaiseUnfit("has another salt");
  }
  const std::string was = Plain(key, first_page);
  std::string now = Plain(key, stored);
  const auto* was_header = reinterpret_cast<const uint8_t*>(was.data());
  auto* header = reinterpret_cast<uint8_t*>(now.data());
  if (format::PageSize(header) != size || format::PageSize(was_header) != size ||
      header[format::kReservedBytesOffset] != was_header[format::kReservedBytesOffset]) {
    RaiseUnfit("has another page geometry");
  }
  // Counted from the database's counter, not the copy's own: 41 there gives 42 here, and
  // 0xFFFFFFFF wraps to 0. SQLite trusts the page count in the header only while both fields
  // agree.
  const uint32_t counter = format::ReadBigEndian32(was_header + format::kChangeCounterOffset) + 1;
  format::WriteBigEndian32(header + format::kChangeCounterOffset, counter);
  format::WriteBigEndian32(header + format::kVersionValidForOffset, counter);
  // Encrypts in place: `header` points into `now`, so the write below stores ciphertext.
  if (!key.cipher().Encrypt(1, header, size)) RaiseUnfit("cannot be encrypted");
  if (::pwrite(fd.get(), now.data(), size, 0) != static_cast<ssize_t>(size)) RaiseFromErrno(copy);
}

}  // namespace tavrel
