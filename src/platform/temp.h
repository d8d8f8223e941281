// The temporary folder and exclusively created temporary files.
#pragma once

#include <string>

namespace tavrel {

// Returns the system's folder for temporary files ($TMPDIR or /tmp); raises a RuntimeError when it
// is not a usable folder.
std::string TempFolder();

// Creates a new empty file "<folder>/<prefix>XXXXXX<suffix>" exclusively with mode 0600 and returns
// its path; raises a RuntimeError when it cannot.
std::string CreateTempFile(const std::string& folder, const std::string& prefix,
                           const std::string& suffix);

}  // namespace tavrel
