#include "core/sparse_crc_check.h"

#include "core/files.h"
#include "core/little_endian.h"

#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t CHUNK_RAW = 0xCAC1;
constexpr uint16_t CHUNK_FILL = 0xCAC2;
constexpr uint16_t CHUNK_DONT_CARE = 0xCAC3;
constexpr uint16_t CHUNK_CRC32 = 0xCAC4;
constexpr size_t FILE_HEADER = 28;
constexpr size_t CHUNK_HEADER = 12;
constexpr size_t READ_BLOCK = 1 << 20;

struct Chunk {
    uint16_t type;
    uint64_t length;   // expanded bytes
    int64_t data;      // offset of the chunk's data
    uint64_t stored;   // bytes of data in the file
};

bool fail(int error)
{
    errno = error;
    return false;
}

// The chunks, each within the file.
bool read_chunks(int fd, std::vector<Chunk>& chunks)
{
    struct stat st {};
    uint8_t header[FILE_HEADER];
    if (fstat(fd, &st) != 0 || !pread_fully(fd, header, sizeof header, 0))
        return false;
    uint64_t header_size = load_le(header + 8, 2);
    uint64_t chunk_header_size = load_le(header + 10, 2);
    uint64_t block_size = load_le(header + 12, 4);
    uint64_t count = load_le(header + 20, 4);
    if (header_size < FILE_HEADER || chunk_header_size < CHUNK_HEADER || block_size == 0)
        return fail(EINVAL);
    auto offset = static_cast<int64_t>(header_size);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t chunk[CHUNK_HEADER];
        if (!pread_fully(fd, chunk, sizeof chunk, offset))
            return false;
        uint64_t total = load_le(chunk + 8, 4);
        if (total < chunk_header_size || total > static_cast<uint64_t>(st.st_size - offset))
            return fail(EINVAL);
        chunks.push_back({static_cast<uint16_t>(load_le(chunk, 2)), load_le(chunk + 4, 4) * block_size,
                          offset + static_cast<int64_t>(chunk_header_size), total - chunk_header_size});
        offset += static_cast<int64_t>(total);
    }
    return true;
}

class ExpandedCrc {
public:
    explicit ExpandedCrc(int fd) : fd_(fd) {}

    bool add(const Chunk& chunk)
    {
        switch (chunk.type) {
        case CHUNK_RAW:
            return add_stored(chunk.data, chunk.stored);
        case CHUNK_FILL:
            return add_fill(chunk);
        case CHUNK_DONT_CARE:
            if (zeros_.empty())
                zeros_.resize(READ_BLOCK);
            add_repeated(zeros_, chunk.length);
            return true;
        case CHUNK_CRC32:
            return check(chunk);
        default:
            return fail(EINVAL);
        }
    }

private:
    bool add_stored(int64_t offset, uint64_t length)
    {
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

    bool add_fill(const Chunk& chunk)
    {
        uint8_t value[4];
        if (chunk.stored < sizeof value)
            return fail(EINVAL);
        if (!pread_fully(fd_, value, sizeof value, chunk.data))
            return false;
        std::vector<uint8_t> pattern(static_cast<size_t>(std::min<uint64_t>(chunk.length, READ_BLOCK)));
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = value[i % sizeof value];
        add_repeated(pattern, chunk.length);
        return true;
    }

    // `length` bytes of `pattern` over and over; its size is a multiple of 4.
    void add_repeated(const std::vector<uint8_t>& pattern, uint64_t length)
    {
        while (length > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(length, pattern.size()));
            crc_ = libdeflate_crc32(crc_, pattern.data(), n);
            length -= n;
        }
    }

    bool check(const Chunk& chunk)
    {
        uint8_t stored[4];
        if (chunk.stored != sizeof stored)
            return fail(EINVAL);
        if (!pread_fully(fd_, stored, sizeof stored, chunk.data))
            return false;
        return load_le(stored, 4) == crc_ || fail(EINVAL);
    }

    int fd_;
    uint32_t crc_ = 0;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> zeros_;
};

}  // namespace

bool sparse_crc_holds(int fd)
{
    std::vector<Chunk> chunks;
    if (!read_chunks(fd, chunks))
        return false;
    auto last = std::find_if(chunks.rbegin(), chunks.rend(), [](const Chunk& c) { return c.type == CHUNK_CRC32; });
    if (last == chunks.rend())
        return true;
    ExpandedCrc crc(fd);
    for (auto chunk = chunks.begin(); chunk != last.base(); ++chunk)
        if (!crc.add(*chunk))
            return false;
    return true;
}
