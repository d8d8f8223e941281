#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/errors.h"
#include "platform/temp.h"

namespace tavrel {

std::string TempFolder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) throw RuntimeError(ErrorNumberFromErrno(ec.value(), "/x"));
  return folder.string();
}

std::string CreateTempFile(const std::string& folder, const std::string& prefix,
                           const std::string& suffix) {
  std::string pattern = folder;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX" + suffix;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkstemps opens with O_CREAT | O_EXCL and mode 0600: no other user can have put a link there.
  const int fd = mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0) RaiseFromErrno(folder + "/x");
  ::close(fd);
  return buffer.data();
}

}  // namespace tavrel
