// What a compaction would gain on a database file, measured from the file's own pages in one pass
// in file order: the free list, the room in b-tree leaves beyond what packing them leaves, and the
// leaves that follow their neighbour in the tree from elsewhere in the file.
#pragma once

#include <optional>
#include <string>

#include "engine/sqlite/cipher.h"
#include "job/engine.h"

namespace tavrel {

// Measures the file at `path` (absolute) as it stands, read through `key`'s page cipher when it
// is encrypted (its scheme settled). Returns nullopt where the file's pages are not all of its
// content or cannot be trusted to tell: a WAL or a journal with content beside it, a header or a
// free list that does not hold together, an encrypted page that does not decrypt. Reads only;
// opens the file through OpenHeld, so call it while no connection of this process has the file
// open (closing a descriptor drops their locks). Raises nothing.
std::optional<CompactionGain> MeasureGain(const std::string& path, const DatabaseKey& key);

}  // namespace tavrel
