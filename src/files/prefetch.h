// Brings a file into the kernel's page cache ahead of a reader that visits its pages in random
// order (an integrity check), so that its reads hit memory instead of the disk's seek time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace tavrel {

// Has the kernel read the file at `path` into its cache in file order (or reads it itself where
// the kernel cannot be asked), on a thread of its own while the object lives. A file
// that takes at most half of `available_memory` bytes is read whole at once; a larger one in
// chunks that stay at most that half ahead of the reader, which says how far it has got with
// Reached() (the cache is the kernel's, not this process's, but reading further ahead would only
// push out what the reader still needs). Never raises: a file it cannot read is simply not
// prefetched. Its descriptor is closed only when the object goes: make it before any SQLite
// connection to the file and let it go after, since closing a descriptor of the file drops the
// locks a connection holds.
class Prefetch {
 public:
  Prefetch(const std::string& path, uint64_t available_memory);
  // As above with the memory the kernel counts as available (AvailableMemory), asked only for a
  // file large enough to be read ahead at all.
  explicit Prefetch(const std::string& path);
  // Stops reading (at the next chunk) and waits for the thread.
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // Whether the file could be opened and memory was known, so that reading began.
  bool started() const { return thread_.joinable(); }

  // The reader has read `bytes` of the file so far: the read-ahead may go that much further.
  void Reached(uint64_t bytes);

  // The descriptor of the file, open (or -1) for as long as this object lives: made before any
  // connection of the process to the file and closed after them, it can be read through without
  // the close that would drop their locks.
  int fd() const { return fd_.get(); }

  // How many bytes from the start the read-ahead has read, or asked the kernel to read, so far.
  uint64_t read() const { return read_.load(); }

 private:
  // Starts the reading thread where the file is worth it; `ask_memory`: window_ is asked for
  // first.
  void Begin(bool ask_memory);
  void Run(uint64_t size);

  UniqueFd fd_;
  uint64_t window_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> read_{0};
  std::mutex mutex_;
  std::condition_variable moved_;
  uint64_t reached_ = 0;
  std::thread thread_;
};

// Where a read-ahead of a file of `size` bytes may read up to, given the reader is `reached`
// bytes in and `available_memory` is free: the whole file when it takes at most half of that
// memory, otherwise that half ahead of the reader (no further than the reader when the memory is
// unknown).
uint64_t ReadAheadLimit(uint64_t size, uint64_t available_memory, uint64_t reached);

// Returns the memory the kernel counts as available for new use (MemAvailable), or 0 when it
// cannot tell.
uint64_t AvailableMemory();

}  // namespace tavrel
