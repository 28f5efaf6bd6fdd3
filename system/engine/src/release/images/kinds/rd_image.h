// The kvd structure of reliable data: a header, entries of named files with
// their checksums, and an end marker, in an image of at most 64 KiB whose
// unused bytes are 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr size_t RD_IMAGE_LIMIT = 65536;
constexpr uint32_t RD_ID_CDF = 0xCAFE0020;
constexpr uint32_t RD_ID_IMEI = 0xCAFE0010;
constexpr uint32_t RD_ID_MEP = 0xCAFE0015;

class RdImage {
public:
    // An empty image of `size` usable bytes; null when the size is above the
    // limit or too small for the header and the end marker.
    static std::unique_ptr<RdImage> create(size_t size);

    // Appends an entry; false when the name has more than 115 characters or
    // the entry and a following end marker do not fit.
    bool add(uint32_t id, const std::string& name, const uint8_t* data, size_t length);

    // The usable bytes.
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return size_; }

private:
    explicit RdImage(size_t size);
    void put32(size_t offset, uint32_t value);
    uint32_t get32(size_t offset) const;
    void update_checksum();

    std::vector<uint8_t> bytes_;
    size_t size_;
    size_t end_ = 0;  // offset of the end marker
};
