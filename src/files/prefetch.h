// Brings a file into the kernel's page cache ahead of a reader that visits its pages in random
// order (an integrity check), so that its reads hit memory instead of the disk's seek time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace tavrel {

// Reads the file at `path` sequentially on a thread of its own while the object lives, when the
// file takes at most half of `available_memory` bytes (the cache is the kernel's, not this
// process's, but a file that does not fit would only push out what the check needs); nothing
// otherwise. Never raises: a file it cannot read is simply not prefetched. Its descriptor is
// closed only when the object goes: make it before any SQLite connection to the file and let it
// go after, since closing a descriptor of the file drops the locks a connection holds.
class Prefetch {
 public:
  Prefetch(const std::string& path, uint64_t available_memory);
  // Stops reading (at the next chunk) and waits for the thread.
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // Whether the file was found small enough to prefetch.
  bool started() const { return thread_.joinable(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns the memory the kernel counts as available for new use (MemAvailable), or 0 when it
// cannot tell.
uint64_t AvailableMemory();

}  // namespace tavrel
