// Room and cache pages made for a file ahead of the one writer that fills it from its start (a
// compacted copy), so that the writer writes into pages that exist instead of waiting, at every
// new page, for the kernel to find memory and blocks for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel {

// While it lives, `threads` threads of its own reserve blocks for the file open at `fd` (fallocate,
// which keeps every byte already written) up to kAhead + kReserved past the writer's end, and has
// the kernel bring those reserved pages, which read as zeros, into its cache. It never writes a
// byte. The reservation makes the file longer than what was written: Length() is the length the
// writer gave it, the one to show the writer, and Finish() cuts the file back to it. It makes none
// where `limit` allows only kSmallest more; it stops at `limit` bytes or half the file system's
// free room, whichever is less, and for good at the first reservation the file system refuses (no
// room, no support): the writer then makes its pages itself, as without it. Raises nothing.
class RoomAhead {
 public:
  RoomAhead(int fd, int64_t limit, int threads);
  // Stops the thread; leaves the file as it is (see Finish).
  ~RoomAhead();
  RoomAhead(const RoomAhead&) = delete;
  RoomAhead& operator=(const RoomAhead&) = delete;

  // The writer has written up to `end`; the reservation may go further.
  void Wrote(int64_t end);
  // The writer has cut or stretched the file to `size`.
  void Truncated(int64_t size);
  // The file's length as the writer made it.
  int64_t Length() const { return length_.load(); }
  // Stops the thread and cuts the file back to Length() where the reservation went past it;
  // returns false when the cut failed (errno says why), so that the file is longer than written.
  bool Finish();

  // How far ahead of the writer's end the reservation goes, and in what steps.
  static constexpr int64_t kAhead = int64_t{64} << 20;
  static constexpr int64_t kStep = int64_t{4} << 20;
  // The blocks are reserved in pieces of this size, ahead of the steps.
  static constexpr int64_t kReserved = int64_t{32} << 20;
  // No room is made for a file that the limit keeps smaller than this.
  static constexpr int64_t kSmallest = 4 * kStep;

 private:
  void Run();
  void Stop();

  const int fd_;
  const int64_t limit_;
  std::atomic<int64_t> length_{0};
  std::mutex mutex_;
  std::condition_variable moved_;
  bool stop_ = false;     // under mutex_
  int64_t claimed_ = 0;   // the next step a thread takes starts here, under mutex_
  int64_t reserved_ = 0;  // blocks are reserved up to here, under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace tavrel
