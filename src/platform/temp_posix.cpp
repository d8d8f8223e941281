#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/errors.h"
#include "platform/temp.h"

namespace tavrel {

std::string TempFolderPath() {
  // An empty TMPDIR= is how a shell unsets it for one command: it names no folder.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "/tmp";
}

std::string TempFolder() {
  const std::string folder = TempFolderPath();
  std::error_code ec;
  const bool is_folder = std::filesystem::is_directory(folder, ec);
  if (ec) throw RuntimeError(ErrorNumberFromErrno(ec.value(), "/x"));
  if (!is_folder) throw RuntimeError(ErrorNumberFromErrno(ENOTDIR, "/x"));
  return folder;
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
