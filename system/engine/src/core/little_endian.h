// Little-endian integers of 1 to 8 bytes in byte buffers, as the stored
// formats (sparse files, partition tables, images) lay them out.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint64_t load_le(const uint8_t* p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i)
        value = value << 8 | p[i - 1];
    return value;
}

inline void store_le(uint8_t* p, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}
