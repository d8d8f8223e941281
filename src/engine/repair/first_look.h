// What the repair learns from the database's files before any connection to them opens, and so
// before anything could write them.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// SQLite deletes the WAL of an empty database file as it opens it, even read-only, and takes a
// file shorter than one page for an empty one; when the file was cut so short, that WAL is all
// that is left of the content. Raises 3011 for such a file.
void RefuseEmptyFileWithWal(const std::string& path);

// A file cut inside a page reads as zeros past the cut, and once a checkpoint has written pages
// after it, that page looks whole: rows on it would carry zeros for their lost bytes. Returns
// where that page begins, or -1 (also when the files cannot be read).
int64_t TornPageStart(const std::string& path);

}  // namespace tavrel
