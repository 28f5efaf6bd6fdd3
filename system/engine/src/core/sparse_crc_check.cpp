/*
 * Re-reads a sparse image's chunk list and walks it up to the last CRC chunk. Each chunk's
 * expanded data is fed into a running CRC-32, and the running value is compared with every CRC
 * chunk met on the way.
 */
#include "core/sparse_crc_check.h"

#include "core/block_crc.h"
#include "core/files.h"
#include "core/little_endian.h"
#include "core/sparse_header.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace {

bool fail(int error)
{
    errno = error;
    return false;
}

// Adds a chunk before a CRC chunk, or checks that CRC chunk.
bool add_chunk(BlockCrc& crc, int fd, const SparseChunk& chunk)
{
    uint8_t value[4] = {};
    switch (chunk.type) {
    case SPARSE_CHUNK_RAW:
        return crc.add_file(chunk.data, chunk.stored);
    case SPARSE_CHUNK_FILL:
        if (!pread_fully(fd, value, sizeof value, chunk.data))
            return false;
        crc.add_repeated(value, chunk.length);
        return true;
    case SPARSE_CHUNK_DONT_CARE:
        crc.add_repeated(value, chunk.length);
        return true;
    default:
        if (!pread_fully(fd, value, sizeof value, chunk.data))
            return false;
        // Any other type here is a CRC chunk. Its stored little-endian value must equal the CRC so
        // far; otherwise errno is EINVAL.
        return load_le(value, 4) == crc.value() || fail(EINVAL);
    }
}

}  // namespace

bool sparse_crc_holds(int fd)
{
    SparseImage image;
    std::string reason;
    if (!sparse_image_read(fd, 0, image, reason))
        return fail(EINVAL);
    auto last = std::find_if(image.chunks.rbegin(), image.chunks.rend(),
                             [](const SparseChunk& c) { return c.type == SPARSE_CHUNK_CRC32; });
    BlockCrc crc(fd);
    // last.base() points just after the last CRC chunk, so that chunk is checked and later chunks
    // are not read. With no CRC chunk, rend().base() is begin(), and nothing is read.
    for (auto chunk = image.chunks.begin(); chunk != last.base(); ++chunk)
        if (!add_chunk(crc, fd, *chunk))
            return false;
    return true;
}
