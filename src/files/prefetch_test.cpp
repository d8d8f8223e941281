#include "files/prefetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

// Waits (up to a minute, for a busy machine) until `done` holds; returns whether it does.
template <typename Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(PrefetchTest, TheLimitIsTheWholeFileWhenItFitsAndHalfTheMemoryAheadOfTheReaderOtherwise) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    uint64_t size, memory, reached, limit;
  } cases[] = {
      {"fits in half the memory", 100 * kMiB, 200 * kMiB, 0, 100 * kMiB},
      {"fits, reader anywhere", 100 * kMiB, 200 * kMiB, 60 * kMiB, 100 * kMiB},
      {"too large, reader at the start", 100 * kMiB, 64 * kMiB, 0, 32 * kMiB},
      {"too large, reader inside", 100 * kMiB, 64 * kMiB, 50 * kMiB, 82 * kMiB},
      {"too large, reader near the end", 100 * kMiB, 64 * kMiB, 90 * kMiB, 100 * kMiB},
      {"reader past the end", 100 * kMiB, 64 * kMiB, 300 * kMiB, 100 * kMiB},
      {"memory unknown", 100 * kMiB, 0, 50 * kMiB, 50 * kMiB},
      {"empty file", 0, 64 * kMiB, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAheadLimit(c.size, c.memory, c.reached), c.limit);
  }
}

TEST(PrefetchTest, AFileThatFitsIsReadWholeAndALargerOneOnlyAheadOfItsReader) {
  testing::ScopedTempDir dir;
  const std::string file = dir / "data.db";
  constexpr uint64_t kSize = 40 << 20;
  testing::WriteFile(file, testing::PatternBytes(kSize));
  Evict(file);
  if (ResidentShare(file) > 0.5) GTEST_SKIP() << "this filesystem keeps files in memory";

  {
    SCOPED_TRACE("plenty of memory");
    Prefetch prefetch(file, uint64_t{1} << 34);
    ASSERT_TRUE(prefetch.started());
    EXPECT_TRUE(Eventually([&] { return prefetch.read() == kSize; }));
    // The kernel is asked to read ahead: the pages arrive as its reads end.
    EXPECT_TRUE(Eventually([&] { return ResidentShare(file) >= 0.99; }));
  }
  {
    SCOPED_TRACE("16 MiB available: 8 MiB ahead of the reader");
    Evict(file);
    Prefetch prefetch(file, 16 << 20);
    ASSERT_TRUE(prefetch.started());
    // It stops where the limit is, until the reader moves on.
    EXPECT_TRUE(Eventually([&] { return prefetch.read() == (8u << 20); }));
    EXPECT_LT(ResidentShare(file), 0.6);
    prefetch.Reached(10 << 20);
    EXPECT_TRUE(Eventually([&] { return prefetch.read() == (18u << 20); }));
    EXPECT_LT(ResidentShare(file), 0.9);
    prefetch.Reached(5 << 20);  // a reader never goes back: the limit stays
    prefetch.Reached(kSize);
    EXPECT_TRUE(Eventually([&] { return prefetch.read() == kSize; }));
    EXPECT_TRUE(Eventually([&] { return ResidentShare(file) >= 0.99; }));
  }
  {
    SCOPED_TRACE("a reader that never says how far it is");
    Evict(file);
    auto prefetch = std::make_unique<Prefetch>(file, 16 << 20);
    EXPECT_TRUE(Eventually([&] { return prefetch->read() == (8u << 20); }));
    // Going, it does not wait for the reader.
    prefetch.reset();
  }
  {
    SCOPED_TRACE("the memory asked of the kernel");
    Evict(file);
    Prefetch prefetch(file);
    ASSERT_TRUE(prefetch.started());
    prefetch.Reached(kSize);
    EXPECT_TRUE(Eventually([&] { return prefetch.read() == kSize; }));
  }
  // A file of a chunk or less is left to the reader, whatever the memory.
  const std::string small = dir / "small.db";
  testing::WriteFile(small, testing::PatternBytes(4 << 20));
  const std::unique_ptr<Prefetch> both[] = {std::make_unique<Prefetch>(small),
                                            std::make_unique<Prefetch>(small, uint64_t{1} << 34)};
  for (const auto& prefetch : both) {
    EXPECT_FALSE(prefetch->started());
    EXPECT_GE(prefetch->fd(), 0);
  }
  Prefetch missing(dir / "missing.db", uint64_t{1} << 34);
  EXPECT_FALSE(missing.started());
  Prefetch no_memory_known(file, 0);
  EXPECT_FALSE(no_memory_known.started());
  EXPECT_GT(AvailableMemory(), 0u);
}

TEST(AvailableMemoryTest, IsTheKernelsCountInBytesAndNoMoreThanTheMemoryThere) {
  // The kernel counts in KiB: a count read as bytes, or the wrong line (a swap total), would break
  // one of these bounds on any machine with more than a few megabytes free.
  const uint64_t physical = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                            static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t available = AvailableMemory();
  EXPECT_GT(available, uint64_t{1} << 20);
  EXPECT_LE(available, physical);
  EXPECT_EQ(available % 1024, 0u);
}

}  // namespace
}  // namespace tavrel
