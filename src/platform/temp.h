// The temporary folder and exclusively created temporary files.
#pragma once

#include <string>

namespace tavrel {

// Returns the folder the system means for temporary files: $TMPDIR (or the TMP, TEMP or TEMPDIR
// that the C++ library also reads) when set and not empty, otherwise /tmp. Raises nothing.
std::string TempFolderPath();

// Returns TempFolderPath(); raises a RuntimeError when it is not a usable folder.
std::string TempFolder();

// Creates a new empty file "<folder>/<prefix>XXXXXX<suffix>" exclusively with mode 0600 and returns
// its path; raises a RuntimeError when it cannot.
std::string CreateTempFile(const std::string& folder, const std::string& prefix,
                           const std::string& suffix);

}  // namespace tavrel
