#include "files/prefetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "files/held_file.h"

namespace tavrel {
namespace {

constexpr size_t kChunk = 4 << 20;

}  // namespace

uint64_t ReadAheadLimit(uint64_t size, uint64_t available_memory, uint64_t reached) {
  const uint64_t window = available_memory / 2;
  if (size <= window) return size;
  return std::min(size, reached + window);
}

Prefetch::Prefetch(const std::string& path, uint64_t available_memory)
    : fd_(OpenHeld(path, O_RDONLY | O_CLOEXEC)), window_(available_memory) {
  Begin(false);
}

Prefetch::Prefetch(const std::string& path) : fd_(OpenHeld(path, O_RDONLY | O_CLOEXEC)) {
  Begin(true);
}

void Prefetch::Begin(bool ask_memory) {
  struct stat st {};
  // A file of one chunk or less is read by the check about as soon as a thread would start.
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) <= kChunk) {
    return;
  }
  // Only now: the kernel sums its counters over every processor to say what is available.
  if (ask_memory) window_ = AvailableMemory();
  if (window_ == 0) return;
  // Read whole, the file may be read ahead of this reader too; read in a window, only within it.
  if (ReadAheadLimit(static_cast<uint64_t>(st.st_size), window_, 0) ==
      static_cast<uint64_t>(st.st_size)) {
    ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  try {
    thread_ = std::thread([this, size = static_cast<uint64_t>(st.st_size)] { Run(size); });
  } catch (const std::system_error&) {
    // No thread to spare (a limit on threads): the file is read as it is asked for.
  }
}

void Prefetch::Run(uint64_t size) {
  // Only where the kernel cannot be asked to read ahead is the file read through a buffer: the
  // copy into it costs as much memory bandwidth as the check's own reads.
  std::vector<char> buffer;
  uint64_t at = 0;
  while (at < size) {
    uint64_t limit = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      moved_.wait(lock, [&] {
        limit = ReadAheadLimit(size, window_, reached_);
        return stop_.load() || at < limit;
      });
    }
    if (stop_) return;
    const auto want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - at));
    if (buffer.empty() && ::posix_fadvise(fd_.get(), static_cast<off_t>(at),
                                          static_cast<off_t>(want), POSIX_FADV_WILLNEED) == 0) {
      at += want;
    } else {
      buffer.resize(kChunk);
      const ssize_t n = ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(at));
      if (n <= 0) return;
      at += static_cast<uint64_t>(n);
    }
    read_ = at;
  }
}

void Prefetch::Reached(uint64_t bytes) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (bytes <= reached_) return;
    reached_ = bytes;
  }
  moved_.notify_one();
}

Prefetch::~Prefetch() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  moved_.notify_one();
  if (thread_.joinable()) thread_.join();
}

uint64_t AvailableMemory() {
  // Read with plain calls: a stream would set up the locale machinery for this one look.
  UniqueFd fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  static constexpr char kName[] = "MemAvailable:";
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, sizeof kName - 1, kName) == 0) {
      const char* digits = text.c_str() + at + sizeof kName - 1;
      char* end = nullptr;
      errno = 0;
      const unsigned long long kib = std::strtoull(digits, &end, 10);
      if (end == digits || errno != 0) return 0;
      return static_cast<uint64_t>(kib) * 1024;
    }
    const size_t line_end = text.find('\n', at);
    if (line_end == std::string::npos) break;
    at = line_end + 1;
  }
  return 0;
}

}  // namespace tavrel
