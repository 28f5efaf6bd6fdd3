#include "core/sparse_file.h"

#include "core/files.h"
#include "core/little_endian.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t SPARSE_MAGIC = 0xED26FF3A;
constexpr uint16_t CHUNK_RAW = 0xCAC1;
constexpr uint16_t CHUNK_FILL = 0xCAC2;
constexpr uint16_t CHUNK_DONT_CARE = 0xCAC3;
constexpr uint16_t CHUNK_CRC32 = 0xCAC4;
constexpr size_t FILE_HEADER = 28;
constexpr size_t CHUNK_HEADER = 12;
constexpr size_t TOTAL_CHUNKS_AT = 20;
constexpr size_t READ_BLOCK = 1 << 20;

bool fail(int error)
{
    errno = error;
    return false;
}

struct CrcWalk {
    int fd;
    uint32_t block_size;
    uint32_t crc = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(READ_BLOCK);
};

bool add_stored(CrcWalk& walk, int64_t offset, uint64_t length)
{
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, walk.buffer.size()));
        if (!pread_fully(walk.fd, walk.buffer.data(), n, offset))
            return false;
        walk.crc = libdeflate_crc32(walk.crc, walk.buffer.data(), n);
        offset += static_cast<int64_t>(n);
        length -= n;
    }
    return true;
}

// libsparse counts a fill chunk as one block of its value, whatever its
// length, and a don't-care chunk not at all; devices check that sum.
bool add_fill(CrcWalk& walk, int64_t offset)
{
    uint8_t value[4];
    if (!pread_fully(walk.fd, value, sizeof value, offset))
        return false;
    for (uint32_t i = 0; i < walk.block_size / sizeof value; ++i)
        walk.crc = libdeflate_crc32(walk.crc, value, sizeof value);
    return true;
}

bool add_chunk(CrcWalk& walk, const uint8_t* header, int64_t offset, size_t header_size)
{
    uint64_t total = load_le(header + 8, 4);
    if (total < header_size)
        return fail(EINVAL);
    switch (load_le(header, 2)) {
    case CHUNK_RAW:
        return add_stored(walk, offset + static_cast<int64_t>(header_size), total - header_size);
    case CHUNK_FILL:
        return total >= header_size + 4 ? add_fill(walk, offset + static_cast<int64_t>(header_size)) : fail(EINVAL);
    case CHUNK_DONT_CARE:
        return true;
    default:
        return fail(EINVAL);
    }
}

// The CRC of the chunks written from `start`; false with errno set.
bool stored_crc(int fd, int64_t start, uint8_t* file_header, uint32_t& crc)
{
    if (!pread_fully(fd, file_header, FILE_HEADER, start))
        return false;
    size_t header_size = load_le(file_header + 8, 2);
    size_t chunk_header_size = load_le(file_header + 10, 2);
    if (header_size < FILE_HEADER || chunk_header_size < CHUNK_HEADER)
        return fail(EINVAL);
    CrcWalk walk{fd, static_cast<uint32_t>(load_le(file_header + 12, 4))};
    int64_t offset = start + static_cast<int64_t>(header_size);
    uint64_t chunks = load_le(file_header + TOTAL_CHUNKS_AT, 4);
    for (uint64_t i = 0; i < chunks; ++i) {
        uint8_t header[CHUNK_HEADER];
        if (!pread_fully(fd, header, sizeof header, offset) || !add_chunk(walk, header, offset, chunk_header_size))
            return false;
        offset += static_cast<int64_t>(load_le(header + 8, 4));
    }
    crc = walk.crc;
    return true;
}

// The size of `fd` and the zeros its raw data lacks to a whole block (none
// for a sparse image); false with errno set.
bool raw_padding(int fd, int64_t& size, int64_t& padding)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    size = st.st_size;
    padding = 0;
    uint8_t magic[4];
    if (size >= static_cast<int64_t>(sizeof magic)) {
        if (!pread_fully(fd, magic, sizeof magic, 0))
            return false;
        if (load_le(magic, sizeof magic) == SPARSE_MAGIC)
            return true;
    }
    padding = (RAW_BLOCK - size % RAW_BLOCK) % RAW_BLOCK;
    return true;
}

bool copy_file(int from, int to, int64_t size)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(size, READ_BLOCK)));
    for (int64_t offset = 0; offset < size;) {
        auto n = static_cast<size_t>(std::min<int64_t>(size - offset, READ_BLOCK));
        if (!pread_fully(from, buffer.data(), n, offset) || !write_fully(to, buffer.data(), n))
            return false;
        offset += static_cast<int64_t>(n);
    }
    return true;
}

}  // namespace

bool pad_raw_image(int fd)
{
    int64_t size = 0;
    int64_t padding = 0;
    if (!raw_padding(fd, size, padding))
        return false;
    return padding == 0 || ftruncate(fd, size + padding) == 0;
}

int padded_raw_image(int fd, UniqueFd& copy)
{
    int64_t size = 0;
    int64_t padding = 0;
    if (!raw_padding(fd, size, padding))
        return -1;
    if (padding == 0)
        return fd;
    UniqueFd made(tmpfile_fd());
    if (!made.valid() || !copy_file(fd, made.get(), size) || ftruncate(made.get(), size + padding) != 0)
        return -1;
    copy = std::move(made);
    return copy.get();
}

bool write_sparse_with_crc(sparse_file* file, int fd)
{
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        return false;
    if (sparse_file_write(file, fd, false, true, false) < 0)
        return fail(errno ? errno : EIO);
    uint8_t file_header[FILE_HEADER];
    uint32_t crc = 0;
    if (!stored_crc(fd, start, file_header, crc))
        return false;
    uint8_t chunk[CHUNK_HEADER + 4] = {};
    chunk[0] = CHUNK_CRC32 & 0xff;
    chunk[1] = CHUNK_CRC32 >> 8;
    store_le(chunk + 8, sizeof chunk, 4);
    store_le(chunk + CHUNK_HEADER, crc, 4);
    store_le(file_header + TOTAL_CHUNKS_AT, load_le(file_header + TOTAL_CHUNKS_AT, 4) + 1, 4);
    if (!write_fully(fd, chunk, sizeof chunk))
        return false;
    if (pwrite(fd, file_header + TOTAL_CHUNKS_AT, 4, start + static_cast<off_t>(TOTAL_CHUNKS_AT)) != 4)
        return fail(errno ? errno : EIO);
    return true;
}
