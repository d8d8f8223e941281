#include "engine/sqlite/cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine/connections.h"
#include "engine/format/file_format.h"
#include "engine/sqlite/page_cipher.h"
#include "engine/sqlite/sqlite.h"
#ifdef TAVREL_PAGE_CIPHER
#include "engine/sqlite/page_cipher_api.h"
#endif
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/temp.h"
#include "platform/unique_fd.h"

namespace tavrel {
namespace {

constexpr int kErrNotAValidPassword = 3200;

bool SchemaReadable(sqlite::Connection& db) {
  try {
    db.QueryInt("SELECT count(*) FROM sqlite_schema");
    return true;
  } catch (const RuntimeError& e) {
    if (e.number() == kErrEngineBase + SQLITE_NOTADB) return false;
    throw;
  }
}

// Runs the WAL's sums on from `sum` over `size` bytes (a multiple of 8): pairs of 32-bit words,
// big-endian when the WAL's magic says so, else little-endian.
void WalChecksum(bool big_endian, const uint8_t* data, size_t size, uint32_t sum[2]) {
  const auto word = [big_endian](const uint8_t* p) {
    return big_endian
               ? format::ReadBigEndian32(p)
               : uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  for (size_t i = 0; i + 8 <= size; i += 8) {
    sum[0] += word(data + i) + sum[1];
    sum[1] += word(data + i + 4) + sum[0];
  }
}

// The first page as a WAL last committed it, as stored, and the database's length in bytes then.
struct WalFirstPage {
  std::string page;
  int64_t size;
};

// Returns what SQLite reads from the WAL at `wal` of the first page: its last copy in a committed
// transaction, among the frames that carry the header's salts and whose sums hold, as SQLite's
// recovery takes them; nothing when the WAL holds none.
std::optional<WalFirstPage> FirstPageInWal(const std::string& wal) {
  UniqueFd fd(OpenHeld(wal, O_RDONLY | O_CLOEXEC));
  uint8_t header[format::kWalHeaderSize];
  if (!fd || ::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  const uint32_t magic = format::ReadBigEndian32(header);
  const uint32_t page_size = format::ReadBigEndian32(header + format::kWalPageSizeOffset);
  if ((magic & ~1u) != 0x377f0682u || page_size < 512 || page_size > 65536 ||
      (page_size & (page_size - 1)) != 0) {
    return std::nullopt;
  }
  const bool big_endian = (magic & 1u) != 0;
  uint32_t sum[2] = {0, 0};
  WalChecksum(big_endian, header, 24, sum);
  if (sum[0] != format::ReadBigEndian32(header + 24) ||
      sum[1] != format::ReadBigEndian32(header + 28)) {
    return std::nullopt;
  }
  std::string frame(format::kWalFrameHeaderSize + page_size, '\0');
  std::optional<std::string> latest;
  std::optional<WalFirstPage> committed;
  for (off_t at = format::kWalHeaderSize;; at += static_cast<off_t>(frame.size())) {
    if (::pread(fd.get(), frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) {
      break;
    }
    const auto* f = reinterpret_cast<const uint8_t*>(frame.data());
    const uint32_t page = format::ReadBigEndian32(f);
    if (page == 0 || std::memcmp(f + 8, header + 16, 8) != 0) break;
    WalChecksum(big_endian, f, 8, sum);
    WalChecksum(big_endian, f + format::kWalFrameHeaderSize, page_size, sum);
    if (sum[0] != format::ReadBigEndian32(f + 16) || sum[1] != format::ReadBigEndian32(f + 20)) {
      break;
    }
    if (page == 1) latest = frame.substr(format::kWalFrameHeaderSize);
    // A commit frame names the database's size after it, in pages.
    if (const uint32_t pages = format::ReadBigEndian32(f + 4); pages != 0 && latest) {
      committed = WalFirstPage{*latest, int64_t{pages} * page_size};
    }
  }
  return committed;
}

}  // namespace

const std::vector<CipherScheme>& CipherSchemes() {
#ifdef SQLITE3MC_VERSION_STRING
  static const std::vector<CipherScheme> schemes = {
      {"sqlcipher", 4, "SQLCipher 4", true, true, false},
      {"sqlcipher", 3, "SQLCipher 3", true, true, false},
      {"sqlcipher", 2, "SQLCipher 2", true, true, false},
      {"sqlcipher", 1, "SQLCipher 1", true, false, false},
      {"chacha20", 0, "ChaCha20", true, true, true},
      {"aes256cbc", 0, "AES-256", false, false, true},
      {"aes128cbc", 0, "AES-128", false, false, true},
      {"rc4", 0, "RC4", false, false, true},
      {"ascon128", 0, "Ascon", true, true, true},
  };
#else
  // A library without ciphers opens plain files only.
  static const std::vector<CipherScheme> schemes;
#endif
  return schemes;
}

DatabaseKey KeyFor(const std::string& path, const std::string& connect) {
  DatabaseKey key;
  const std::string prefix = ";pwd=";
  if (connect.compare(0, prefix.size(), prefix) != 0 || connect.size() == prefix.size()) {
    return key;
  }
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  char magic[sizeof format::kHeaderMagic] = {};
  if (fd && ::pread(fd.get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
      std::memcmp(magic, format::kHeaderMagic, sizeof magic) == 0) {
    return key;
  }
  key.password = connect.substr(prefix.size());
  // 65536 bytes: the largest page there is.
  key.head.resize(65536);
  struct stat st {};
  const ssize_t n = fd ? ::pread(fd.get(), key.head.data(), key.head.size(), 0) : -1;
  key.head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  key.size = fd && ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  // The first page SQLite reads is the WAL's copy, when it holds one: the file's own may be torn,
  // by a checkpoint that a power cut stopped before the file's flush.
  // Its length is the WAL's too: SQLite takes a first page that counts more pages than the file
  // holds for damage.
  if (const std::optional<WalFirstPage> first = FirstPageInWal(path + "-wal")) {
    if (key.head.size() < first->page.size()) key.head.resize(first->page.size());
    std::copy(first->page.begin(), first->page.end(), key.head.begin());
    key.size = std::max(key.size, first->size);
  }
  return key;
}

namespace {

// The page sizes a file of `scheme` may have when its first page, which names its own, cannot be
// read: SQLCipher's library fixes it by version; the others take SQLite's, the commonest first.
std::vector<uint32_t> PageSizesOf(const CipherScheme& scheme) {
  if (std::strcmp(scheme.name, "sqlcipher") == 0) return {scheme.legacy >= 4 ? 4096u : 1024u};
  return {4096, 1024, 2048, 8192, 16384, 32768, 65536};
}

// Whether the plain `page` (not the first) of `usable` bytes less its reserved ones reads as a
// b-tree page: a known type, its cells and free blocks inside the cell area. Noise passes about
// once in tens of millions, a page of the database always.
bool ReadsAsTreePage(const uint8_t* page, uint32_t usable) {
  using format::ReadBigEndian16;
  size_t header = 0;
  switch (page[format::kPageTypeOffset]) {
    case format::kIndexInteriorPage:
    case format::kTableInteriorPage:
      header = format::kInteriorHeaderSize;
      break;
    case format::kIndexLeafPage:
    case format::kTableLeafPage:
      header = format::kLeafHeaderSize;
      break;
    default:
      return false;
  }
  const uint32_t cells = ReadBigEndian16(page + format::kCellCountOffset);
  uint32_t content = ReadBigEndian16(page + format::kCellContentOffset);
  if (content == 0) content = 65536;
  const uint32_t freeblock = ReadBigEndian16(page + format::kFirstFreeblockOffset);
  if (content > usable || header + 2 * cells > content ||
      page[format::kFragmentedBytesOffset] > 60) {
    return false;
  }
  if (freeblock != 0 && (freeblock < content || freeblock + 4 > usable)) return false;
  if (cells == 0) return content == usable && freeblock == 0;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = ReadBigEndian16(page + header + 2 * i);
    if (cell < content || cell + format::kMinCellSize > usable) return false;
  }
  return header == format::kLeafHeaderSize ||
         format::ReadBigEndian32(page + format::kRightChildOffset) != 0;
}

// Returns the page size with which one of the first pages after the first in `head` decrypts
// under `db`'s key (its MAC holds; where `scheme` has none, it reads as a b-tree page), or 0.
uint32_t LaterPageDecrypts(sqlite::Connection& db, const CipherScheme& scheme,
                           const std::string& head) {
#ifdef TAVREL_PAGE_CIPHER
  const int reserved = tavrel_page_cipher_reserved(db.get());
  if (reserved < 0) return 0;
  constexpr uint32_t kPagesTried = 8;
  for (const uint32_t size : PageSizesOf(scheme)) {
    std::vector<uint8_t> page(size);
    for (uint32_t pgno = 2; pgno <= kPagesTried + 1 && uint64_t{pgno} * size <= head.size();
         ++pgno) {
      std::memcpy(page.data(), head.data() + uint64_t{pgno - 1} * size, size);
      if (tavrel_page_decrypt(db.get(), pgno, page.data(), static_cast<int>(size)) != SQLITE_OK) {
        continue;
      }
      if (scheme.mac || ReadsAsTreePage(page.data(), size - static_cast<uint32_t>(reserved))) {
        return size;
      }
    }
  }
#else
  (void)db, (void)scheme, (void)head;
#endif
  return 0;
}

// Tries each scheme on a copy of the file's first page, as long as the file and sparse beyond it:
// reading the header decrypts the first page alone. Settles the first that reads it in `key`;
// failing that, the first under whose key a later page decrypts, as a file whose first page is
// damaged. Returns false when none does.
bool FindScheme(DatabaseKey& key) {
  const std::string probe = CreateTempFile(TempFolder(), "wz", ".tmp");
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{probe};
  {
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd ||
        ::pwrite(fd.get(), key.head.data(), key.head.size(), 0) !=
            static_cast<ssize_t>(key.head.size()) ||
        ::ftruncate(fd.get(), std::max<int64_t>(key.size, key.head.size())) != 0) {
      RaiseFromErrno(probe);
    }
  }
  const CipherScheme* later = nullptr;
  uint32_t later_page_size = 0;
  for (const CipherScheme& scheme : CipherSchemes()) {
    sqlite::Connection db(probe, SQLITE_OPEN_READONLY);
    ApplyKey(db, scheme, key.password);
    try {
      db.QueryInt("PRAGMA schema_version");
      key.Settle(scheme, static_cast<uint32_t>(db.QueryInt("PRAGMA page_size")));
      return true;
    } catch (const RuntimeError& e) {
      if (e.number() != kErrEngineBase + SQLITE_NOTADB) throw;
    }
    // The key is derived already: trying the later pages costs no second derivation.
    if (!later) {
      later_page_size = LaterPageDecrypts(db, scheme, key.head);
      if (later_page_size != 0) later = &scheme;
    }
  }
  if (!later) return false;
  key.Settle(*later, later_page_size);
  key.first_page_damaged = true;
  return true;
}

}  // namespace

void RaiseNotAValidPassword() {
  throw RuntimeError(kErrNotAValidPassword,
                     "Not a valid password. (Or the file's first page is damaged.)");
}

void RaiseFirstPageDamaged() {
  throw RuntimeError(kErrEngineBase + SQLITE_CORRUPT,
                     "database disk image is malformed; its first page is damaged");
}

bool SettleScheme(DatabaseKey& key) {
  if (key.scheme) return true;
  if (key.password.empty()) return false;
  return FindScheme(key);
}

void ApplyKey(sqlite::Connection& db, const CipherScheme& scheme, const std::string& password) {
#ifdef SQLITE3MC_VERSION_STRING
  const int index = sqlite3mc_cipher_index(scheme.name);
  if (index < 0 || sqlite3mc_config(db.get(), "cipher", index) < 0) sqlite::Raise(SQLITE_ERROR);
  if (scheme.legacy != 0 &&
      sqlite3mc_config_cipher(db.get(), scheme.name, "legacy", scheme.legacy) < 0) {
    sqlite::Raise(SQLITE_ERROR);
  }
  const int rc = sqlite3_key(db.get(), password.data(), static_cast<int>(password.size()));
  if (rc != SQLITE_OK) sqlite::Raise(rc);
#else
  (void)db, (void)scheme, (void)password;
  RaiseNotAValidPassword();
#endif
}

std::unique_ptr<sqlite::Connection> OpenWithKey(const std::string& path, int flags,
                                                DatabaseKey& key, int busy_timeout_ms,
                                                bool keep_wal) {
  const auto open = [&] {
    auto db = std::make_unique<sqlite::Connection>(path, flags);
    WaitForLocksOf(db->get(), std::chrono::milliseconds(busy_timeout_ms));
    // Also a connection that fails its first read below closes without touching the WAL.
    if (keep_wal) sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
  };
  if (key.password.empty()) {
    auto db = open();
    db->QueryInt("PRAGMA schema_version");
    return db;
  }
  const auto keyed = [&]() -> std::unique_ptr<sqlite::Connection> {
    auto db = open();
    ApplyKey(*db, *key.scheme, key.password);
    try {
      if (SchemaReadable(*db)) return db;
    } catch (const RuntimeError& e) {
      if (!key.first_page_damaged || e.number() != kErrEngineBase + SQLITE_CORRUPT) throw;
    }
    // The password is right: later pages decrypt with it.
    if (key.first_page_damaged) RaiseFirstPageDamaged();
    return nullptr;
  };
  if (key.scheme) {
    if (auto db = keyed()) return db;
    RaiseNotAValidPassword();
  }
  if (SettleScheme(key)) {
    if (auto db = keyed()) return db;
    key.scheme.reset();
  }
  RaiseNotAValidPassword();
}

struct DatabaseKey::CipherSlot {
  std::once_flag made;
  std::unique_ptr<PageCipher> cipher;
};

void DatabaseKey::Settle(const CipherScheme& opened, uint32_t opened_page_size) {
  scheme = opened;
  page_size = opened_page_size;
  first_page_damaged = false;
  cipher_ = std::make_shared<CipherSlot>();
}

void DatabaseKey::KeepSchemeOf(const DatabaseKey& earlier) {
  // Another salt is another file, made anew under the same name: its page cipher derives another
  // key, and its scheme may be another too.
  if (head.compare(0, 16, earlier.head, 0, 16) != 0) return;
  scheme = earlier.scheme;
  page_size = earlier.page_size;
  first_page_damaged = earlier.first_page_damaged;
  cipher_ = earlier.cipher_;
}

const PageCipher& DatabaseKey::cipher() const {
  if (!cipher_) throw RuntimeError(kErrEngineBase + SQLITE_MISUSE, "no cipher scheme settled");
  std::call_once(cipher_->made, [&] { cipher_->cipher = std::make_unique<PageCipher>(*this); });
  return *cipher_->cipher;
}

}  // namespace tavrel
