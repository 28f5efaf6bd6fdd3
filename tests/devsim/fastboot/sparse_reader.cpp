/*
 * Checks and expands an Android sparse image with one Reader. header() validates the file header
 * and moves the cursor to the first chunk, then chunk() runs once per declared chunk, each call
 * advancing the cursor and the output block. A running zlib CRC-32 covers raw data and one block
 * of each fill, and every CRC chunk is compared with it. read_sparse works on a copy of the
 * caller's buffer and swaps it in only when every check passes.
 */
#include "sparse_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

constexpr uint32_t MAGIC = 0xed26ff3a;
constexpr size_t FILE_HEADER_SIZE = 28;
constexpr size_t CHUNK_HEADER_SIZE = 12;
constexpr uint16_t CHUNK_RAW = 0xCAC1;
constexpr uint16_t CHUNK_FILL = 0xCAC2;
constexpr uint16_t CHUNK_DONT_CARE = 0xCAC3;
constexpr uint16_t CHUNK_CRC32 = 0xCAC4;

// Little-endian read: bytes {0x01, 0x00} give 1.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// zlib's crc32 takes a uInt length, so long buffers are fed in pieces of at most 1 GiB. A 3 GiB
// buffer makes three calls, each carrying the previous result forward.
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t length)
{
    while (length > 0) {
        auto piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, data, piece));
        data += piece;
        length -= piece;
    }
    return crc;
}

struct Reader {
    const uint8_t* bytes;
    size_t size;
    // The cursor moves past a chunk only once that chunk is accepted, so it never passes size and
    // `size - at` cannot wrap.
    size_t at = 0;
    uint32_t block_size = 0;
    uint64_t block = 0;  // the next output block
    uint32_t crc = 0;
    std::vector<uint8_t>& out;
    SparseRead result;

    // Errors carry the cursor, which still points at the failing chunk's header: a bad raw chunk
    // starting at byte 28 reads "raw chunk of the wrong size at byte 28".
    bool fail(const std::string& why)
    {
        result.error = why + " at byte " + std::to_string(at);
        return false;
    }

    // Grows out to cover blocks up to block + blocks but never shrinks it, so bytes past the image
    // or under don't-care chunks keep their old values. With block_size 4096, block 2 and blocks
    // 3, it ensures 20480 bytes and returns offset 8192.
    uint8_t* output(uint64_t blocks)
    {
        uint64_t end = (block + blocks) * block_size;
        if (out.size() < end)
            out.resize(end);
        return out.data() + block * block_size;
    }

    bool header(uint32_t& total_blocks, uint32_t& total_chunks, size_t& chunk_header)
    {
        if (size < FILE_HEADER_SIZE || le32(bytes) != MAGIC)
            return fail("no sparse header");
        if (le16(bytes + 4) != 1)
            return fail("unknown major version");
        size_t file_header = le16(bytes + 8);
        chunk_header = le16(bytes + 10);
        block_size = le32(bytes + 12);
        total_blocks = le32(bytes + 16);
        total_chunks = le32(bytes + 20);
        if (file_header < FILE_HEADER_SIZE || file_header > size || chunk_header < CHUNK_HEADER_SIZE)
            return fail("bad header sizes");
        // The fill loop copies the four-byte word up to blocks * block_size, so a size that is a
        // multiple of 4 keeps the last copy inside the output.
        if (block_size == 0 || block_size % 4 != 0)
            return fail("bad block size");
        // A file header longer than 28 bytes is accepted, and its extra bytes are skipped.
        at = file_header;
        return true;
    }

    // One chunk; its header starts at `at`.
    bool chunk(size_t chunk_header)
    {
        if (size - at < chunk_header)
            return fail("chunk header cut short");
        const uint8_t* h = bytes + at;
        uint16_t type = le16(h);
        uint64_t blocks = le32(h + 4);
        uint64_t total = le32(h + 8);
        if (total < chunk_header || total > size - at)
            return fail("chunk size out of the image");
        // A chunk header longer than 12 bytes likewise has its tail skipped.
        const uint8_t* data = h + chunk_header;
        uint64_t data_size = total - chunk_header;
        // Cleared on every chunk, so only a CRC chunk that comes last leaves it true.
        result.ends_with_crc = false;
        switch (type) {
        case CHUNK_RAW:
            if (data_size != blocks * block_size)
                return fail("raw chunk of the wrong size");
            memcpy(output(blocks), data, data_size);
            crc = crc_update(crc, data, data_size);
            break;
        case CHUNK_FILL: {
            if (data_size != 4)
                return fail("fill chunk of the wrong size");
            uint8_t* target = output(blocks);
            for (uint64_t i = 0; i < blocks * block_size; i += 4)
                memcpy(target + i, data, 4);
            // The writer's CRC takes one block of the pattern, whatever the count.
            if (blocks > 0)
                crc = crc_update(crc, target, block_size);
            break;
        }
        case CHUNK_DONT_CARE:
            // Not part of the writer's CRC.
            if (data_size != 0)
                return fail("don't-care chunk with data");
            output(blocks);
            break;
        case CHUNK_CRC32:
            if (data_size != 4 || blocks != 0)
                return fail("bad CRC chunk");
            // The running CRC is never reset, so a later CRC chunk covers all data from the
            // image's start.
            if (le32(data) != crc)
                return fail("CRC mismatch");
            ++result.crc_chunks;
            result.ends_with_crc = true;
            break;
        default:
            return fail("unknown chunk type");
        }
        block += blocks;
        at += total;
        return true;
    }
};

}  // namespace

SparseRead read_sparse(const uint8_t* bytes, size_t size, std::vector<uint8_t>& out)
{
    // Working on a copy keeps out untouched when any check fails.
    std::vector<uint8_t> expanded(out);
    Reader reader{bytes, size, 0, 0, 0, 0, expanded, {}};
    uint32_t total_blocks = 0;
    uint32_t total_chunks = 0;
    size_t chunk_header = 0;
    if (!reader.header(total_blocks, total_chunks, chunk_header))
        return reader.result;
    for (uint32_t i = 0; i < total_chunks; ++i)
        if (!reader.chunk(chunk_header))
            return reader.result;
    // After the declared chunks, leftover bytes or a block count other than the header's make the
    // image fail.
    if (reader.at != size) {
        reader.fail("bytes after the last chunk");
        return reader.result;
    }
    if (reader.block != total_blocks) {
        reader.fail("chunks cover " + std::to_string(reader.block) + " of " + std::to_string(total_blocks) +
                    " blocks");
        return reader.result;
    }
    // Makes sure the buffer holds at least total_blocks blocks; length reports the image's size
    // even when out was longer before.
    reader.output(0);
    reader.result.length = static_cast<uint64_t>(total_blocks) * reader.block_size;
    out.swap(expanded);
    return reader.result;
}

}  // namespace devsim
