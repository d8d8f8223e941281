#include "files/prefetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace tavrel {
namespace {

constexpr size_t kChunk = 4 << 20;

}  // namespace

Prefetch::Prefetch(const std::string& path, uint64_t available_memory)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<uint64_t>(st.st_size) > available_memory / 2) return;
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  thread_ = std::thread([this] {
    std::vector<char> buffer(kChunk);
    off_t at = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      at += n;
    }
  });
}

Prefetch::~Prefetch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

uint64_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> name >> kib >> unit) {
    if (name == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

}  // namespace tavrel
