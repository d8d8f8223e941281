#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "files/room_ahead.h"

namespace tavrel {

namespace {

// The most room a file may be given ahead: half of what the file system has free. Room made past
// the copy's end is freed only as the copy closes, and meanwhile the job's journal, or another
// program, may need what is left.
int64_t RoomAllowed(int fd, int64_t limit) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return 0;
  const auto free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return std::min(limit, free / 2);
}

}  // namespace

RoomAhead::RoomAhead(int fd, int64_t limit, int threads)
    : fd_(fd), limit_(fd >= 0 ? RoomAllowed(fd, limit) : 0) {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  length_.store(st.st_size);
  claimed_ = st.st_size;
  reserved_ = st.st_size;
  // A copy of a few steps is written before threads would be under way.
  if (limit_ <= st.st_size + kSmallest) return;
  threads_.reserve(threads);
  try {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  } catch (...) {
    // Fewer threads or none (a limit on threads): the copy is written all the same.
  }
}

RoomAhead::~RoomAhead() { Stop(); }

void RoomAhead::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  moved_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void RoomAhead::Wrote(int64_t end) {
  int64_t was = length_.load();
  while (end > was && !length_.compare_exchange_weak(was, end)) {
  }
  // Woken only a step at a time: a page's write is far cheaper than a wake-up.
  if (end / kStep != was / kStep && end > was) moved_.notify_all();
}

void RoomAhead::Truncated(int64_t size) { length_.store(size); }

void RoomAhead::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const int64_t at = claimed_;
    const int64_t until = std::min(limit_, length_.load() + kAhead);
    if (at >= until) {
      if (at >= limit_) return;
      moved_.wait(lock);
      continue;
    }
    const int64_t size = std::min(kStep, until - at);
    if (at + size > reserved_) {
      // Reserved in the file's order and in large pieces: small ones, made while the job writes
      // its journal beside the copy, land among the journal's blocks, and a copy in hundreds of
      // pieces takes several times as long to free. The plain system call, never
      // posix_fallocate: where the file system cannot reserve, the C library would write zeros
      // instead, and those could land over the writer's pages.
      const int64_t piece =
          std::min(std::max(kReserved, at + size - reserved_), limit_ - reserved_);
      if (::fallocate(fd_, 0, reserved_, piece) != 0) {
        // For good: the others see it at their next step.
        claimed_ = limit_;
        return;
      }
      reserved_ += piece;
    }
    claimed_ = at + size;
    lock.unlock();
    // Reserved pages read as zeros without a read from the disk: the kernel only makes them (the
    // costly part, which the threads share). On a file system that holds files in memory, the
    // reservation made them already.
    ::readahead(fd_, at, static_cast<size_t>(size));
    lock.lock();
  }
}

bool RoomAhead::Finish() {
  Stop();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  const int64_t length = length_.load();
  return st.st_size <= length || ::ftruncate(fd_, length) == 0;
}

}  // namespace tavrel
