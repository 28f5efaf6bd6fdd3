/*
 * Feeds file bytes and repeated 4-byte values into one running CRC-32, reading and hashing in
 * chunks of at most 1 MiB.
 */
#include "core/block_crc.h"

#include "core/files.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t READ_BLOCK = 1 << 20;

}  // namespace

bool BlockCrc::add_file(int64_t offset, uint64_t length)
{
    // For example, 3 MiB + 5 bytes take four reads: three of 1 MiB and one of 5 bytes.
    buffer_.resize(static_cast<size_t>(std::min<uint64_t>(length, READ_BLOCK)));
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, buffer_.size()));
        if (!pread_fully(fd_, buffer_.data(), n, offset))
            return false;
        crc_ = libdeflate_crc32(crc_, buffer_.data(), n);
        offset += static_cast<int64_t>(n);
        length -= n;
    }
    return true;
}

void BlockCrc::add_repeated(const uint8_t (&value)[4], uint64_t length)
{
    // The pattern is kept for the next stretch of the same value; its size
    // stays a multiple of 4.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>((length + 3) / 4 * 4, READ_BLOCK));
    bool same = memcmp(pattern_value_, value, sizeof value) == 0;
    // The pattern is rebuilt for a new value or a longer stretch; a length of 10 wants 12 bytes,
    // and anything over 1 MiB wants 1 MiB.
    if (!same || pattern_.size() < wanted) {
        pattern_.resize(wanted);
        for (size_t i = 0; i < pattern_.size(); ++i)
            pattern_[i] = value[i % sizeof value];
        memcpy(pattern_value_, value, sizeof value);
    }
    while (length > 0) {
        // Every chunk but the last is the whole pattern, a multiple of 4, so each next chunk
        // starts again at the value's first byte.
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, pattern_.size()));
        crc_ = libdeflate_crc32(crc_, pattern_.data(), n);
        length -= n;
    }
}
