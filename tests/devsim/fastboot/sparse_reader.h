// A reader of Android sparse images, written from the published format and
// apart from libsparse, so that what the engine writes is checked by other
// code: a file header, then chunks of raw blocks, a fill word, blocks not
// cared for, and CRC-32 chunks holding the CRC of the data before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

struct SparseRead {
    std::string error;      // empty when the image is sound
    uint64_t length = 0;    // bytes the image expands to
    int crc_chunks = 0;     // CRC chunks found, each of them checked
    bool ends_with_crc = false;
};

// Expands the image onto `out`, grown to the image's length; blocks not cared
// for keep what `out` held. On an error `out` is left as it was.
SparseRead read_sparse(const uint8_t* bytes, size_t size, std::vector<uint8_t>& out);

}  // namespace devsim
