#include "engine/format/page_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/format/file_format.h"
#include "files/held_file.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace tavrel::format {
namespace {

// The bytes looked at: enough pages of every size to tell sizes apart, few enough to read at once.
constexpr uint64_t kWindow = uint64_t{32} * 65536;

// Whether the page of `size` bytes at `start` of `file`, its b-tree header at `header` within it,
// describes a page SQLite could read: a known kind, its cell pointers after the header and before
// its cell area, the cell area inside the page.
bool IsBtreePage(const std::vector<uint8_t>& file, size_t start, size_t header, uint32_t size) {
  if (start + header + kInteriorHeaderSize > file.size()) return false;
  const uint8_t* h = file.data() + start + header;
  const uint8_t type = h[kPageTypeOffset];
  if (type != kIndexInteriorPage && type != kTableInteriorPage && type != kIndexLeafPage &&
      type != kTableLeafPage) {
    return false;
  }
  const size_t slots =
      header + (type == kIndexInteriorPage || type == kTableInteriorPage ? kInteriorHeaderSize
                                                                         : kLeafHeaderSize);
  const uint32_t cells = ReadBigEndian16(h + kCellCountOffset);
  uint32_t content = ReadBigEndian16(h + kCellContentOffset);
  if (content == 0) content = 65536;
  if (slots + 2 * size_t{cells} > content || content > size) return false;
  if (start + slots + 2 * size_t{cells} > file.size()) return false;
  for (uint32_t i = 0; i < cells; ++i) {
    const uint32_t cell = ReadBigEndian16(file.data() + start + slots + 2 * size_t{i});
    if (cell < content || cell >= size) return false;
  }
  return true;
}

// How many of the pages after the first in the bytes read, laid out in `size`-byte pages, read as
// b-tree pages; -1 when the schema's page does not. Every size is judged on the same bytes: a size
// too large skips the pages between its own, one too small finds pages that end past it.
int Fit(const std::vector<uint8_t>& file, uint32_t size) {
  if (!IsBtreePage(file, 0, kHeaderSize, size)) return -1;
  const uint8_t type = file[kHeaderSize + kPageTypeOffset];
  if (type != kTableLeafPage && type != kTableInteriorPage) return -1;
  int fit = 0;
  for (size_t start = size; start + size <= file.size(); start += size) {
    if (IsBtreePage(file, start, 0, size)) ++fit;
  }
  return fit;
}

}  // namespace

std::optional<uint32_t> TruePageSize(const std::string& path) {
  UniqueFd fd(OpenHeld(path, O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFromErrno(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) RaiseFromErrno(path);
  const auto file_size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> file(std::min(file_size, kWindow));
  const ssize_t got = ::pread(fd.get(), file.data(), file.size(), 0);
  if (got < 0) RaiseFromErrno(path);
  file.resize(static_cast<size_t>(got));
  if (file.size() < kHeaderSize || !IsPlainHeader(file.data())) return std::nullopt;

  const uint32_t named = PageSize(file.data());
  const int named_fit = IsValidPageSize(named) ? Fit(file, named) : -1;
  std::optional<uint32_t> best;
  int best_fit = named_fit;
  for (uint32_t size = 512; size <= 65536; size *= 2) {
    // A size that leaves part of a page at the file's end is not the one it was written in.
    if (size == named || file_size < size || file_size % size != 0) continue;
    if (size - file[kReservedBytesOffset] < kMinUsableSize) continue;
    const int fit = Fit(file, size);
    if (fit > best_fit) {
      best = size;
      best_fit = fit;
    }
  }
  // A one-page file has nothing past its schema's page to tell sizes apart by.
  if (best && named_fit >= 0 && best_fit == 0) return std::nullopt;
  return best;
}

}  // namespace tavrel::format
