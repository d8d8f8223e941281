// The page size a plain database file's pages are really laid out in, for a header whose page
// size field was damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::format {

// Returns the page size that the b-tree pages of the plain database file at `path` are laid out
// in, when its header names another that cannot be right (the schema's page does not fit in it, or
// fewer of the first pages read as b-tree pages than under another size); nothing when the header's
// size is right, when no size fits better, or for a file that is not a plain database. Raises an
// errno error when the file cannot be read.
std::optional<uint32_t> TruePageSize(const std::string& path);

}  // namespace tavrel::format
