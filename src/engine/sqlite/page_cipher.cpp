#include "engine/sqlite/page_cipher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/sqlite/sqlite.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"

#ifdef TAVREL_PAGE_CIPHER
#include "engine/sqlite/page_cipher_api.h"
#endif

namespace tavrel {

namespace {

// A private file holding `head`: the cipher derives its key from the first bytes of the file it
// is keyed on. Gone from its folder once the connection has it open.
std::string HeadFile(const std::string& head) {
  const std::string path = CreateTempFile(TempFolder(), "wz", ".tmp");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::pwrite(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
    RaiseFromErrno(path);
  }
  return path;
}

}  // namespace

struct PageCipher::Keyed {
  // Unlinked as soon as the connection holds it, or when the connection cannot be made.
  struct HeadName {
    std::string path;
    ~HeadName() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } head;
  sqlite::Connection db;
  std::mutex mutex;  // the cipher's context is not made for two threads at once
  explicit Keyed(const DatabaseKey& key)
      : head{HeadFile(key.head)}, db(head.path, SQLITE_OPEN_READONLY) {
    ::unlink(head.path.c_str());
    head.path.clear();
    if (!key.scheme) throw RuntimeError(kErrEngineBase + SQLITE_MISUSE, "no cipher scheme");
    ApplyKey(db, *key.scheme, key.password);
  }
};

PageCipher::PageCipher(const DatabaseKey& key) : keyed_(std::make_unique<Keyed>(key)) {
#ifndef TAVREL_PAGE_CIPHER
  throw RuntimeError(kErrEngineBase + SQLITE_ERROR, "this build has no page cipher");
#endif
}

PageCipher::~PageCipher() = default;

bool PageCipher::Decrypt(uint32_t pgno, uint8_t* page, uint32_t size) const {
#ifdef TAVREL_PAGE_CIPHER
  const std::lock_guard<std::mutex> lock(keyed_->mutex);
  return tavrel_page_decrypt(keyed_->db.get(), pgno, page, static_cast<int>(size)) == SQLITE_OK;
#else
  (void)pgno, (void)page, (void)size;
  return false;
#endif
}

bool PageCipher::Encrypt(uint32_t pgno, uint8_t* page, uint32_t size) const {
#ifdef TAVREL_PAGE_CIPHER
  const std::lock_guard<std::mutex> lock(keyed_->mutex);
  return tavrel_page_encrypt(keyed_->db.get(), pgno, page, static_cast<int>(size)) == SQLITE_OK;
#else
  (void)pgno, (void)page, (void)size;
  return false;
#endif
}

int PageCipher::reserved() const {
#ifdef TAVREL_PAGE_CIPHER
  return tavrel_page_cipher_reserved(keyed_->db.get());
#else
  return 0;
#endif
}

}  // namespace tavrel
