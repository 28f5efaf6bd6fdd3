/*
 * Checks sparse_crc_holds, which verifies the CRC chunks of a sparse image read from a descriptor,
 * against libsparse's import with CRC checking on. sparse_image builds each image byte by byte
 * from a chunk list. It sets each CRC chunk's value from the expanded data before it, either
 * correctly or in one of the wrong ways that Sum names. Each case must get the same verdict from
 * both checks, and sparse_crc_holds must leave the descriptor's offset where it found it.
 */
#include "core/sparse_crc_check.h"
#include "core/unique_fd.h"
#include "core/files.h"

#include <sparse/sparse.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t BLOCK = 4096;
constexpr uint16_t RAW = 0xCAC1;
constexpr uint16_t FILL = 0xCAC2;
constexpr uint16_t SKIP = 0xCAC3;
constexpr uint16_t CRC = 0xCAC4;

// What a CRC chunk holds.
enum class Sum { EXPANDED, FILL_ONE_BLOCK_SKIP_NONE, EXPANDED_FLIPPED };

struct Chunk {
    uint16_t type;
    uint32_t blocks;
};

// Appends value in little-endian order using the given number of bytes.
void put(Bytes& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t add(uint32_t crc, const Bytes& bytes)
{
    // zlib starts again from 0 for a null buffer.
    return bytes.empty() ? crc : static_cast<uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

// A sparse image of `chunks`, each CRC chunk summing what comes before it as `sum` says.
Bytes sparse_image(const std::vector<Chunk>& chunks, Sum sum)
{
    uint32_t blocks = 0;
    for (const Chunk& c : chunks)
        blocks += c.blocks;
    // The header written here is 28 bytes and each chunk header is 12, matching the two size
    // fields.
    Bytes out;
    put(out, 0xed26ff3a, 4);
    put(out, 1, 2);
    put(out, 0, 2);
    put(out, 28, 2);
    put(out, 12, 2);
    put(out, BLOCK, 4);
    put(out, blocks, 4);
    put(out, chunks.size(), 4);
    put(out, 0, 4);
    uint32_t crc = 0;
    // seed changes with each raw chunk, so no two raw chunks hold the same bytes.
    uint8_t seed = 1;
    for (const Chunk& c : chunks) {
        // expanded holds what the chunk stands for once unpacked. A CRC chunk has 0 blocks, so it
        // adds nothing to the sum.
        Bytes expanded(static_cast<size_t>(c.blocks) * BLOCK, 0);
        put(out, c.type, 2);
        put(out, 0, 2);
        put(out, c.blocks, 4);
        if (c.type == RAW) {
            for (size_t i = 0; i < expanded.size(); ++i)
                expanded[i] = static_cast<uint8_t>(i * 31 + seed);
            ++seed;
            // The total size counts the 12-byte header: a raw chunk of 3 blocks records 12 + 12288
            // = 12300.
            put(out, 12 + expanded.size(), 4);
            out.insert(out.end(), expanded.begin(), expanded.end());
        } else if (c.type == FILL) {
            put(out, 16, 4);
            const uint8_t value[4] = {0x12, 0x34, 0x56, 0x78};
            out.insert(out.end(), value, value + 4);
            for (size_t i = 0; i < expanded.size(); ++i)
                expanded[i] = value[i % 4];
            // The wrong sum counts a fill as one block, whatever its length.
            if (sum == Sum::FILL_ONE_BLOCK_SKIP_NONE)
                expanded.resize(BLOCK);
        } else if (c.type == SKIP) {
            put(out, 12, 4);
            if (sum == Sum::FILL_ONE_BLOCK_SKIP_NONE)
                expanded.clear();
        } else {
            put(out, 16, 4);
            // The stored value is the CRC of everything before this chunk; EXPANDED_FLIPPED flips
            // its low bit.
            put(out, sum == Sum::EXPANDED_FLIPPED ? crc ^ 1 : crc, 4);
        }
        crc = add(crc, expanded);
    }
    return out;
}

UniqueFd file_of(const Bytes& bytes)
{
    // The descriptor is left at the end of the written image.
    UniqueFd fd(tmpfile_fd());
    EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

bool libsparse_accepts(int fd)
{
    // Rewinds first so the import starts at the header, whatever offset the check left.
    lseek(fd, 0, SEEK_SET);
    sparse_file* image = sparse_file_import(fd, false, true);
    if (image)
        sparse_file_destroy(image);
    return image != nullptr;
}

struct CrcCase {
    const char* title;
    std::vector<Chunk> chunks;
    Sum sum;
    bool holds;
};

class SparseCrcTest : public testing::TestWithParam<CrcCase> {};

// The check must give libsparse's own import verdict with its CRC on.
TEST_P(SparseCrcTest, AgreesWithLibsparsesImportCheck)
{
    const CrcCase& c = GetParam();
    UniqueFd fd = file_of(sparse_image(c.chunks, c.sum));
    // The offset is moved off the start so the test can see sparse_crc_holds restore it, rather
    // than leave it at 0 or at the end.
    off_t offset = lseek(fd.get(), 5, SEEK_SET);
    EXPECT_EQ(sparse_crc_holds(fd.get()), c.holds);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), offset);
    EXPECT_EQ(libsparse_accepts(fd.get()), c.holds);
}

INSTANTIATE_TEST_SUITE_P(
    Images, SparseCrcTest,
    testing::Values(
        CrcCase{"raw", {{RAW, 3}, {CRC, 0}}, Sum::EXPANDED, true},
        CrcCase{"raw_wrong", {{RAW, 3}, {CRC, 0}}, Sum::EXPANDED_FLIPPED, false},
        CrcCase{"fill_whole_length", {{RAW, 1}, {FILL, 300}, {RAW, 2}, {CRC, 0}}, Sum::EXPANDED, true},
        CrcCase{"fill_as_one_block", {{RAW, 1}, {FILL, 300}, {CRC, 0}}, Sum::FILL_ONE_BLOCK_SKIP_NONE, false},
        CrcCase{"hole_as_zeros", {{RAW, 1}, {SKIP, 600}, {RAW, 1}, {CRC, 0}}, Sum::EXPANDED, true},
        CrcCase{"hole_left_out", {{RAW, 1}, {SKIP, 600}, {RAW, 1}, {CRC, 0}}, Sum::FILL_ONE_BLOCK_SKIP_NONE, false},
        CrcCase{"hole_then_fill", {{SKIP, 2}, {FILL, 3}, {SKIP, 1}, {CRC, 0}}, Sum::EXPANDED, true},
        CrcCase{"two_crc_chunks", {{RAW, 2}, {CRC, 0}, {FILL, 3}, {CRC, 0}}, Sum::EXPANDED, true},
        CrcCase{"two_crc_chunks_wrong", {{RAW, 2}, {CRC, 0}, {RAW, 1}, {CRC, 0}}, Sum::EXPANDED_FLIPPED, false},
        CrcCase{"no_crc_chunk", {{RAW, 2}, {SKIP, 5}, {FILL, 1}}, Sum::EXPANDED_FLIPPED, true}),
    [](const testing::TestParamInfo<CrcCase>& param) { return param.param.title; });

TEST(SparseCrcCheck, DamagedDataBeforeTheCrcChunkFails)
{
    Bytes image = sparse_image({{RAW, 2}, {SKIP, 1}, {CRC, 0}}, Sum::EXPANDED);
    // 28 + 12 skips the file header and the first chunk header, landing on byte 5000 of the first
    // raw chunk's 8192. Flipping bit 0x40 there changes data that the CRC chunk covers.
    image[28 + 12 + 5000] ^= 0x40;
    UniqueFd fd = file_of(image);
    errno = 0;
    EXPECT_FALSE(sparse_crc_holds(fd.get()));
    EXPECT_EQ(errno, EINVAL);
}

// libsparse, its CRC check off, takes a raw chunk that runs past the end.
TEST(SparseCrcCheck, ChunksCutShortFailWithOrWithoutACrcChunk)
{
    for (bool crc : {true, false}) {
        std::vector<Chunk> chunks{{RAW, 2}};
        if (crc)
            chunks.push_back({CRC, 0});
        Bytes image = sparse_image(chunks, Sum::EXPANDED);
        // With a CRC chunk, the 16-byte CRC chunk and 84 raw data bytes are dropped; without one,
        // 100 raw data bytes are dropped.
        image.resize(image.size() - 100);
        UniqueFd fd = file_of(image);
        EXPECT_FALSE(sparse_crc_holds(fd.get())) << "with a CRC chunk: " << crc;
        EXPECT_FALSE(libsparse_accepts(fd.get()));
    }
}

}  // namespace
