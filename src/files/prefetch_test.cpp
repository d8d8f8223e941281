#include "files/prefetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

// The share of the file's pages in the page cache, after the file was told to leave it.
double ResidentShare(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  const size_t size = static_cast<size_t>(testing::FileSize(path));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  ::mincore(map, size, resident.data());
  ::munmap(map, size);
  size_t in = 0;
  for (unsigned char r : resident) in += r & 1;
  return static_cast<double>(in) / static_cast<double>(resident.size());
}

void Evict(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  ::fdatasync(fd.get());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

TEST(PrefetchTest, AFileThatFitsIsReadIntoThePageCacheAndOneThatDoesNotIsLeftAlone) {
  testing::ScopedTempDir dir;
  const std::string file = dir / "data.db";
  testing::WriteFile(file, testing::PatternBytes(24 << 20));
  struct Case {
    const char* name;
    uint64_t memory;
    bool prefetched;
  } cases[] = {
      {"plenty of memory", uint64_t{1} << 34, true},
      {"more than half of what is available", 40 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Evict(file);
    if (ResidentShare(file) > 0.5) GTEST_SKIP() << "this filesystem keeps files in memory";
    Prefetch prefetch(file, c.memory);
    EXPECT_EQ(prefetch.started(), c.prefetched);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.prefetched && ResidentShare(file) < 0.99 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.prefetched) {
      EXPECT_GE(ResidentShare(file), 0.99);
    } else {
      EXPECT_LT(ResidentShare(file), 0.5);
    }
  }
  Prefetch missing(dir / "missing.db", uint64_t{1} << 34);
  EXPECT_FALSE(missing.started());
  EXPECT_GT(AvailableMemory(), 0u);
}

}  // namespace
}  // namespace tavrel
