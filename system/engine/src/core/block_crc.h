// A CRC-32 with libdeflate over stretches of a file and over a repeated
// 4-byte value, in blocks of at most 1 MiB, for the CRCs of sparse images.
#pragma once

#include <cstdint>
#include <vector>

class BlockCrc {
public:
    explicit BlockCrc(int fd) : fd_(fd) {}

    // Adds `length` bytes of the file at `offset`; false with errno set when
    // they cannot be read.
    bool add_file(int64_t offset, uint64_t length);

    // Adds `length` bytes of `value` over and over.
    void add_repeated(const uint8_t (&value)[4], uint64_t length);

    uint32_t value() const { return crc_; }

private:
    int fd_;
    uint32_t crc_ = 0;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> pattern_;
    uint8_t pattern_value_[4] = {};
};
