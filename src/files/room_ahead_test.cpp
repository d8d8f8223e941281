#include "files/room_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/test_support.h"

namespace tavrel {
namespace {

using testing::ReadFile;
using testing::ScopedTempDir;

constexpr int64_t kPage = 4096;

int64_t StoredLength(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// A writer filling a file while room is made ahead of it: every byte it wrote is there, in
// whatever order it wrote them, and nothing else once the room is cut back; the room never reaches
// past the limit, nor was it left unmade where the file system can make it.
TEST(RoomAheadTest, TheFileHoldsWhatTheWriterWroteAndNoMore) {
  struct Write {
    int64_t page;
    int64_t pages;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    int64_t cut = -1;  // the writer cuts the file to this many pages afterwards
    int64_t limit_pages;
  } cases[] = {
      {"in order", {{0, 8000}}, -1, 100000},
      // As SQLite writes a copy: far pages spilled first, the first page last.
      {"far pages first, the first last", {{6000, 10}, {1, 7999}, {3000, 1}, {0, 1}}, -1, 100000},
      {"cut shorter, then written on", {{0, 6000}, {2500, 10}}, 2000, 100000},
      {"a limit below the writer's end", {{0, 3000}}, -1, 1000},
  };
  std::mt19937 random(20261225);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir / "copy.tmp";
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    std::string expected;
    int64_t longest = 0;
    {
      RoomAhead room(fd.get(), c.limit_pages * kPage, 3);
      int64_t written = 0;
      auto write = [&](int64_t page, int64_t pages) {
        for (int64_t p = page; p < page + pages; ++p) {
          std::string bytes(kPage, '\0');
          for (auto& b : bytes) b = static_cast<char>(random());
          ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), p * kPage), kPage);
          if (static_cast<int64_t>(expected.size()) < (p + 1) * kPage) {
            expected.resize((p + 1) * kPage, '\0');
          }
          expected.replace(p * kPage, kPage, bytes);
          written = std::max(written, (p + 1) * kPage);
          room.Wrote(written);
          longest = std::max(longest, StoredLength(fd.get()));
        }
      };
      write(c.writes[0].page, c.writes[0].pages);
      if (c.cut >= 0) {
        ASSERT_EQ(::ftruncate(fd.get(), c.cut * kPage), 0);
        expected.resize(c.cut * kPage);
        written = c.cut * kPage;
        room.Truncated(written);
      }
      for (size_t i = 1; i < c.writes.size(); ++i) write(c.writes[i].page, c.writes[i].pages);
      EXPECT_EQ(room.Length(), static_cast<int64_t>(expected.size()));
      // The threads make room at their own pace: a writer this quick may finish first.
      const auto size = static_cast<int64_t>(expected.size());
      for (int i = 0; i < 1000 && c.limit_pages * kPage > size && longest <= size; ++i) {
        ::usleep(10000);
        longest = std::max(longest, StoredLength(fd.get()));
      }
      EXPECT_TRUE(room.Finish());
    }
    EXPECT_EQ(StoredLength(fd.get()), static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(ReadFile(path) == expected);
    EXPECT_LE(longest, std::max<int64_t>(c.limit_pages * kPage, expected.size()));
    if (c.limit_pages * kPage > static_cast<int64_t>(expected.size())) {
      EXPECT_GT(longest, static_cast<int64_t>(expected.size()));
    }
  }
}

// Returns how many pieces (extents) the file system keeps `fd`'s blocks in; -1 where it does not
// say.
int64_t Pieces(int fd) {
  struct fiemap map {};
  map.fm_length = FIEMAP_MAX_OFFSET;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  if (::ioctl(fd, FS_IOC_FIEMAP, &map) != 0) return -1;
  return map.fm_mapped_extents;
}

// Blocks reserved a step at a time while another file grows beside the copy (as the job's journal
// does) land among that file's blocks: a copy in hundreds of pieces, that takes several times as
// long to free. Reserved in large pieces, it stays in few.
TEST(RoomAheadTest, ACopyMadeBesideAnotherGrowingFileStaysInFewPieces) {
  ScopedTempDir dir;
  const UniqueFd fd(
      ::open((dir / "copy.tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const UniqueFd other(
      ::open((dir / "journal").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd && other);
  constexpr int64_t kBytes = int64_t{128} << 20;
  const std::string bytes(256 * 1024, 'x');
  {
    RoomAhead room(fd.get(), kBytes, 3);
    for (int64_t at = 0; at < kBytes; at += static_cast<int64_t>(bytes.size())) {
      ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at),
                static_cast<ssize_t>(bytes.size()));
      room.Wrote(at + static_cast<int64_t>(bytes.size()));
      // The other file's blocks are taken as it is flushed.
      ASSERT_EQ(::pwrite(other.get(), bytes.data(), 64 * 1024, at / 4), 64 * 1024);
      if (at % (1 << 19) == 0) {
        ASSERT_EQ(::fdatasync(other.get()), 0);
      }
    }
    ASSERT_TRUE(room.Finish());
  }
  const int64_t pieces = Pieces(fd.get());
  if (pieces < 0) GTEST_SKIP() << "the file system does not say where a file's blocks lie";
  // In one or two when reserved whole; reserved a step at a time, it was in a dozen or more.
  EXPECT_LE(pieces, 8);
}

}  // namespace
}  // namespace tavrel
