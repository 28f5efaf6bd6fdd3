/*
 * Builds the kvd image in a 0xFF-filled buffer of RD_IMAGE_LIMIT bytes, of which only the first
 * size_ are used. The header holds the magic, an Adler-32, the version, the end of the last
 * entry's data and a counter that starts at 1. Each add writes its entry over the old end marker,
 * puts a new marker after it, then updates the header and the checksum.
 */
#include "release/images/kinds/rd_image.h"

#include "core/little_endian.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr uint32_t RD_MAGIC = 0xCAFECAFE;
constexpr uint32_t RD_VERSION = 0x1019;
constexpr uint32_t RD_END_MARKER = 0xDADADADA;
constexpr size_t RD_HEADER_SIZE = 20;
constexpr size_t RD_ENTRY_HEADER = 136;  // id, length word, name, entry checksum
constexpr size_t RD_NAME_FIELD = 124;
constexpr size_t RD_NAME_LIMIT = 115;
constexpr size_t RD_LENGTH_LIMIT = 0xFFFFFF;  // the length word's 24 bits

}  // namespace

RdImage::RdImage(size_t size) : bytes_(RD_IMAGE_LIMIT, 0xFF), size_(size), end_(RD_HEADER_SIZE)
{
    put32(0, RD_MAGIC);
    put32(4, 0);
    put32(8, RD_VERSION);
    put32(12, 0);
    put32(16, 1);
    put32(end_, RD_END_MARKER);
}

// The minimum of 24 bytes is the 20-byte header plus the 4-byte end marker.
std::unique_ptr<RdImage> RdImage::create(size_t size)
{
    if (size > RD_IMAGE_LIMIT || size < RD_HEADER_SIZE + 4)
        return nullptr;
    return std::unique_ptr<RdImage>(new RdImage(size));
}

void RdImage::put32(size_t offset, uint32_t value)
{
    store_le(&bytes_[offset], value, 4);
}

uint32_t RdImage::get32(size_t offset) const
{
    return static_cast<uint32_t>(load_le(&bytes_[offset], 4));
}

bool RdImage::add(uint32_t id, const std::string& name, const uint8_t* data, size_t length)
{
    if (name.size() > RD_NAME_LIMIT || length > RD_LENGTH_LIMIT)
        return false;
    size_t padded = (length + 3) & ~size_t{3};
    // The entry, its padding and the next end marker must fit before size_; since end_ + 4 never
    // exceeds size_, the subtraction cannot wrap.
    if (RD_ENTRY_HEADER + padded + 4 > size_ - end_)
        return false;
    size_t entry = end_;
    put32(entry, id);
    // The low bits hold the padded length and the top byte the pad count: 5 bytes of data give 8 |
    // 3 << 24, which is 0x03000008.
    put32(entry + 4, static_cast<uint32_t>(padded | (padded - length) << 24));
    memset(&bytes_[entry + 8], 0, RD_NAME_FIELD);
    memcpy(&bytes_[entry + 8], name.data(), name.size());
    uint32_t check = 0;
    // The 33 words are the id, the length word and the 124-byte name field; each step XORs in a
    // word and then adds 1.
    for (size_t word = 0; word < 33; ++word)
        check = (check ^ get32(entry + 4 * word)) + 1;
    put32(entry + 132, check);
    if (length > 0)
        memcpy(&bytes_[entry + RD_ENTRY_HEADER], data, length);
    memset(&bytes_[entry + RD_ENTRY_HEADER + length], 0xFF, padded - length);
    end_ = entry + RD_ENTRY_HEADER + padded;
    put32(end_, RD_END_MARKER);
    put32(12, static_cast<uint32_t>(entry + RD_ENTRY_HEADER + length));
    put32(16, get32(16) + 1);
    update_checksum();
    return true;
}

// Adler-32 from offset 8 up to the first aligned end marker at 12 or more.
void RdImage::update_checksum()
{
    put32(4, 0);
    size_t stop = 12;
    // Steps through aligned words from offset 12 to the first end marker; for an empty image that
    // is at 20, so bytes 8 to 19 are summed.
    while (stop + 4 <= size_ && get32(stop) != RD_END_MARKER)
        stop += 4;
    if (stop + 4 > size_)
        stop = size_;
    uLong sum = adler32(1, &bytes_[8], static_cast<uInt>(stop - 8));
    put32(4, static_cast<uint32_t>(sum));
}
