/*
 * Validates an Android sparse image's header and chunk table against each other and the file's
 * size. Reads go through a WindowReader, whose one 64 KiB buffer serves runs of consecutive small
 * chunk headers. read_header checks the fixed fields; walk then steps chunk by chunk, each chunk's
 * total size giving the next offset, and optionally records the chunks. All three entry points
 * share walk, with failures reported through fail.
 */
#include "core/sparse_header.h"

#include "core/little_endian.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Only major version 1 is accepted; the two bytes after it are not read.
constexpr uint16_t MAJOR_VERSION = 1;
// Caps blocks times block size, so the expanded size fits an int64_t offset.
constexpr uint64_t EXPANDED_LIMIT = INT64_MAX;
// libsparse allocates whole blocks and keeps their size in an int.
constexpr uint64_t BLOCK_SIZE_LIMIT = 64 << 20;
constexpr size_t WINDOW = 64 * 1024;

// Reads the image through one window, for the many small chunk headers.
// Offsets count from the image's start.
class WindowReader {
public:
    WindowReader(int fd, int64_t base, uint64_t size) : fd_(fd), base_(base), size_(size), buffer_(WINDOW) {}

    // `length` bytes at `offset`, or null when they cannot be read.
    const uint8_t* at(uint64_t offset, size_t length)
    {
        // Ordered so nothing wraps: offset is checked against size_ before size_ - offset is
        // taken. A request larger than the window could never be served from the buffer.
        if (length > WINDOW || offset > size_ || length > size_ - offset)
            return nullptr;
        // A miss refills the window starting exactly at offset. start_ and filled_ both begin at
        // 0, so the first call always reads.
        if (offset < start_ || offset + length > start_ + filled_) {
            ssize_t n;
            do
                n = pread(fd_, buffer_.data(), WINDOW, static_cast<off_t>(base_ + static_cast<int64_t>(offset)));
            while (n < 0 && errno == EINTR);
            // Near the file's end a read shorter than the window is accepted if it covers the
            // request; filled_ keeps the real count so later hits stay inside bytes actually read.
            if (n < 0 || static_cast<size_t>(n) < length)
                return nullptr;
            start_ = offset;
            filled_ = static_cast<size_t>(n);
        }
        return buffer_.data() + (offset - start_);
    }

private:
    int fd_;
    int64_t base_;
    uint64_t size_;
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

struct Header {
    uint64_t header_size;
    uint64_t chunk_header_size;
    uint64_t block_size;
    uint64_t blocks;
    uint64_t chunks;
};

bool fail(std::string& reason, const std::string& text)
{
    reason = text;
    return false;
}

bool read_header(WindowReader& reader, uint64_t size, Header& header, std::string& reason)
{
    const uint8_t* bytes = reader.at(0, SPARSE_FILE_HEADER);
    if (!bytes)
        return fail(reason, "the file is shorter than a sparse header");
    if (load_le(bytes, 4) != SPARSE_MAGIC)
        return fail(reason, "the sparse magic is missing");
    if (load_le(bytes + 4, 2) != MAJOR_VERSION)
        return fail(reason, "sparse version " + std::to_string(load_le(bytes + 4, 2)) + " is not 1");
    // Little-endian fields at byte offsets 8, 10, 12, 16 and 20, in the order of Header's members.
    header = {load_le(bytes + 8, 2), load_le(bytes + 10, 2), load_le(bytes + 12, 4), load_le(bytes + 16, 4),
              load_le(bytes + 20, 4)};
    if (header.header_size < SPARSE_FILE_HEADER || header.header_size > size)
        return fail(reason, "the sparse header size " + std::to_string(header.header_size) + " is wrong");
    if (header.chunk_header_size < SPARSE_CHUNK_HEADER)
        return fail(reason, "the chunk header size " + std::to_string(header.chunk_header_size) + " is wrong");
    if (header.block_size == 0 || header.block_size % 4 != 0)
        return fail(reason, "the block size " + std::to_string(header.block_size) + " is not a nonzero multiple of 4");
    if (header.block_size > BLOCK_SIZE_LIMIT)
        return fail(reason, "the block size " + std::to_string(header.block_size) + " is larger than 64 MiB");
    // Checked by division so nothing overflows: with 4096-byte blocks, at most INT64_MAX / 4096
    // blocks pass.
    if (header.blocks > EXPANDED_LIMIT / header.block_size)
        return fail(reason, "the expanded size is too large");
    // header_size <= size was checked above, so this cannot wrap, and chunk_header_size is at
    // least 12. A 1000-byte file with a 28-byte header and 12-byte chunk headers allows at most
    // (1000 - 28) / 12 = 81 chunks.
    if (header.chunks > (size - header.header_size) / header.chunk_header_size)
        return fail(reason, std::to_string(header.chunks) + " chunks cannot fit the file");
    return true;
}

// The data size a chunk of that type and block count must have; false for an
// unknown type.
bool chunk_data_size(uint64_t type, uint64_t blocks, uint64_t block_size, uint64_t& data)
{
    // A raw chunk of 3 blocks of 4096 bytes needs 12288 data bytes, and a fill chunk carries one
    // 4-byte value.
    switch (type) {
    case SPARSE_CHUNK_RAW:
        data = blocks * block_size;
        return true;
    case SPARSE_CHUNK_FILL:
        data = 4;
        return true;
    case SPARSE_CHUNK_DONT_CARE:
        data = 0;
        return true;
    case SPARSE_CHUNK_CRC32:
        data = 4;
        return blocks == 0;
    default:
        return false;
    }
}

// The walk of both entry points; the chunks are listed when `image` is not null.
bool walk(int fd, int64_t start, SparseImage* image, std::string& reason)
{
    struct stat st;
    // A negative start, or one past the file's end, is refused here, so the unsigned size below
    // cannot wrap.
    if (fstat(fd, &st) != 0 || start < 0 || st.st_size < start)
        return fail(reason, "the file's size cannot be read");
    uint64_t size = static_cast<uint64_t>(st.st_size - start);
    WindowReader reader(fd, start, size);
    Header header;
    if (!read_header(reader, size, header, reason))
        return false;
    // The image is overwritten whole, so an earlier chunk list is dropped even if this walk fails
    // later.
    if (image)
        *image = {header.block_size, header.blocks, {}};
    uint64_t offset = header.header_size;
    uint64_t blocks = 0;
    for (uint64_t i = 0; i < header.chunks; ++i) {
        // Only 12 bytes are read even when chunk_header_size is larger; total skips the rest.
        const uint8_t* chunk = reader.at(offset, SPARSE_CHUNK_HEADER);
        std::string which = "chunk " + std::to_string(i);
        if (!chunk)
            return fail(reason, which + " lies past the end of the file");
        uint64_t type = load_le(chunk, 2), count = load_le(chunk + 4, 4), total = load_le(chunk + 8, 4);
        // Compared with the blocks still left, so a huge count cannot overflow the running sum.
        if (count > header.blocks - blocks)
            return fail(reason, which + " passes the image's " + std::to_string(header.blocks) + " blocks");
        uint64_t data = 0;
        if (!chunk_data_size(type, count, header.block_size, data))
            return fail(reason, which + " has an unknown type or block count");
        // A 3-block raw chunk of 4096-byte blocks with 12-byte chunk headers must say 12300.
        // Fitting size - offset keeps offset inside the file.
        if (total != header.chunk_header_size + data || total > size - offset)
            return fail(reason, which + " has a size that does not fit its type, blocks or the file");
        if (image)
            image->chunks.push_back({static_cast<uint16_t>(type), count, count * header.block_size,
                                     start + static_cast<int64_t>(offset + header.chunk_header_size), data});
        blocks += count;
        offset += total;
    }
    if (blocks != header.blocks)
        return fail(reason, "the chunks hold " + std::to_string(blocks) + " blocks, not " +
                                std::to_string(header.blocks));
    return true;
}

}  // namespace

bool sparse_image_read(int fd, int64_t start, SparseImage& image, std::string& reason)
{
    return walk(fd, start, &image, reason);
}

bool sparse_header_check(int fd, std::string& reason)
{
    return walk(fd, 0, nullptr, reason);
}

bool sparse_header_valid(int fd, SparseImage& image)
{
    std::string reason;
    if (sparse_image_read(fd, 0, image, reason))
        return true;
    fprintf(stderr, "error: sparse image cannot be read: %s.\n", reason.c_str());
    return false;
}
