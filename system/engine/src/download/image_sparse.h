// A flash image split into sparse pieces that fit a device's download limit.
#pragma once

#include "core/unique_fd.h"
#include "download/image_cache.h"

#include <cstdint>
#include <vector>

// Splits the image in `fd` (`size` bytes: a sparse image, or raw data padded
// here to whole blocks) into pieces of at most the limit and 1 GiB, each a
// sparse image with its CRC, written out once so that no device computes it
// again. Returns the new file that holds them, or none when the image's own
// file is its one piece (a checked sparse image that fits and ends in its
// CRC chunk). Ends the run through fatal_error when the image cannot be split.
UniqueFd image_split_sparse(int fd, int64_t size, uint64_t limit, std::vector<SparsePiece>& pieces);
