// Zip archives rewritten with every entry stored: the packages (".hap") that
// a zip file-system image holds.
#pragma once

#include "core/unique_fd.h"

#include <cstdint>
#include <string>

// Rewrites the zip archive read from `in` (taken over) into `out`
// with every entry stored under the first zip time, data aligned to
// `alignment`, and every folder above an entry as an entry of its own; the
// new archive stays within `limit` bytes, an entry too large for it refused
// before it is read. `path` names the archive in messages. False after its
// message (a file that is no zip archive, an entry name that climbs out, an
// entry that does not fit).
bool release_zip_repack_stored(UniqueFd in, int out, uint32_t alignment, uint64_t limit, const std::string& path);
