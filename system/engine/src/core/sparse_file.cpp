/*
 * Prepares images for writing. A raw image is padded with zeros to a whole block, either in place
 * or in a temporary copy. A libsparse file is written and then given a CRC chunk: written_crc
 * computes the CRC by re-reading what sparse_file_write wrote, the CRC is appended as one more
 * chunk, and the chunk count in the header is patched to match.
 */
#include "core/sparse_file.h"

#include "core/block_crc.h"
#include "core/files.h"
#include "core/little_endian.h"
#include "core/sparse_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Copies go through a buffer of at most 1 MiB.
constexpr size_t READ_BLOCK = 1 << 20;

bool fail(int error)
{
    errno = error;
    return false;
}

// The CRC libsparse's writer gives the chunks it wrote: a fill chunk counts
// as one block of its value, whatever its length, and a don't-care chunk not
// at all; devices check that sum. False with errno set.
bool written_crc(int fd, const SparseImage& image, uint32_t& crc)
{
    BlockCrc walk(fd);
    for (const SparseChunk& chunk : image.chunks) {
        uint8_t value[4];
        switch (chunk.type) {
        case SPARSE_CHUNK_RAW:
            if (!walk.add_file(chunk.data, chunk.stored))
                return false;
            break;
        case SPARSE_CHUNK_FILL:
            if (!pread_fully(fd, value, sizeof value, chunk.data))
                return false;
            walk.add_repeated(value, image.block_size);
            break;
        case SPARSE_CHUNK_DONT_CARE:
            break;
        default:
            // The image is written without libsparse's own CRC, so any other chunk type here is
            // refused with EINVAL.
            return fail(EINVAL);
        }
    }
    crc = walk.value();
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
    // A file under 4 bytes cannot hold the magic and counts as raw.
    if (size >= static_cast<int64_t>(sizeof magic)) {
        if (!pread_fully(fd, magic, sizeof magic, 0))
            return false;
        if (load_le(magic, sizeof magic) == SPARSE_MAGIC)
            return true;
    }
    // The outer modulo means an exact multiple needs nothing. With a block of 4, size 10 gives (4
    // - 2) % 4 = 2, and size 8 gives (4 - 0) % 4 = 0.
    padding = (RAW_BLOCK - size % RAW_BLOCK) % RAW_BLOCK;
    return true;
}

bool copy_file(int from, int to, int64_t size)
{
    // The buffer is no larger than the file. For an empty file the loop does not run.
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
    // ftruncate extends the file with zeros.
    return padding == 0 || ftruncate(fd, size + padding) == 0;
}

int padded_raw_image(int fd, UniqueFd& copy)
{
    int64_t size = 0;
    int64_t padding = 0;
    if (!raw_padding(fd, size, padding))
        return -1;
    // The descriptor itself is returned when no padding is needed. Otherwise a padded copy, owned
    // by `copy`, is returned, and the original is left untouched.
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
    // The image may start past offset 0, so its start is noted in order to read it back and patch
    // its header.
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        return false;
    // The arguments ask for no gzip, a sparse layout and no CRC. libsparse may fail without
    // setting errno, hence the EIO.
    if (sparse_file_write(file, fd, false, true, false) < 0)
        return fail(errno ? errno : EIO);
    SparseImage image;
    std::string reason;
    uint32_t crc = 0;
    if (!sparse_image_read(fd, start, image, reason))
        return fail(EINVAL);
    if (!written_crc(fd, image, crc))
        return false;
    uint8_t chunk[SPARSE_CHUNK_HEADER + 4] = {};
    store_le(chunk, SPARSE_CHUNK_CRC32, 2);
    // Bytes 0 to 1 hold the chunk type, and bytes 8 to 11 the chunk's whole byte size, header plus
    // CRC. The block count stays zero, as the chunk covers no data.
    store_le(chunk + 8, sizeof chunk, 4);
    store_le(chunk + SPARSE_CHUNK_HEADER, crc, 4);
    uint8_t total_chunks[4];
    // One more chunk than were read back: five give six.
    store_le(total_chunks, image.chunks.size() + 1, sizeof total_chunks);
    if (!write_fully(fd, chunk, sizeof chunk))
        return false;
    // The count is patched into the header at the image's start. A short write counts as failure.
    if (pwrite(fd, total_chunks, sizeof total_chunks, start + static_cast<off_t>(SPARSE_TOTAL_CHUNKS_AT)) != 4)
        return fail(errno ? errno : EIO);
    return true;
}
