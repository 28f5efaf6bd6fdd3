/*
 * Checks sparse_header_check on an image that libsparse wrote, then on copies with one header
 * field or chunk field changed, or with the file cut short. Each altered copy must be refused with
 * a reason that contains a given phrase. sound_image builds the base image once per case, and
 * check writes the bytes to a file from tmpfile_fd and hands its descriptor to the checker. The
 * offsets used in the changes are byte positions in the written image, with the first chunk header
 * at FIRST_CHUNK.
 */
#include "core/files.h"
#include "core/little_endian.h"
#include "core/sparse_file.h"
#include "core/sparse_header.h"
#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// libsparse's own image: 16 blocks of 4096, two raw blocks, a skipped run,
// a fill of three blocks, a skipped end and the CRC chunk.
Bytes sound_image()
{
    // 8192 bytes of i * 7 become raw blocks 0 and 1. The fill then takes blocks 4 to 6, leaving 2
    // to 3 and 7 to 15 skipped.
    Bytes data(2 * 4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    SparseFile image(sparse_file_new(4096, 16 * 4096));
    sparse_file_add_data(image.get(), data.data(), static_cast<unsigned>(data.size()), 0);
    sparse_file_add_fill(image.get(), 0x11223344, 3 * 4096, 4);
    UniqueFd fd(tmpfile_fd());
    // With gz off, sparse on and CRC on, the image ends in a CRC chunk, which makes the five
    // chunks asserted below.
    EXPECT_EQ(sparse_file_write(image.get(), fd.get(), false, true, true), 0);
    struct stat st {};
    EXPECT_EQ(fstat(fd.get(), &st), 0);
    Bytes bytes(static_cast<size_t>(st.st_size));
    EXPECT_TRUE(pread_fully(fd.get(), bytes.data(), bytes.size(), 0));
    return bytes;
}

bool check(const Bytes& bytes, std::string& reason)
{
    UniqueFd fd(tmpfile_fd());
    EXPECT_TRUE(write_fully(fd.get(), bytes.data(), bytes.size()));
    return sparse_header_check(fd.get(), reason);
}

// The 28-byte file header comes first, so the first chunk header starts right after it.
constexpr size_t FIRST_CHUNK = 28;

TEST(SparseHeader, RefusesHeadersAndChunksThatDoNotAgree)
{
    // Builds a change that overwrites width bytes at offset at with value, little-endian.
    auto set = [](size_t at, uint64_t value, size_t width) {
        return [=](Bytes& b) { store_le(b.data() + at, value, width); };
    };
    // Builds a change that adds to the 4-byte little-endian field at offset at; for example, -1 at
    // offset 16 turns 16 blocks into 15.
    auto add = [](size_t at, int64_t change) {
        return [=](Bytes& b) { store_le(b.data() + at, load_le(b.data() + at, 4) + change, 4); };
    };
    struct {
        const char* what;
        std::function<void(Bytes&)> change;
        const char* reason;  // null: sound
    } cases[] = {
        {"as libsparse wrote it", [](Bytes&) {}, nullptr},
        {"no magic", set(0, 0xED26FF3B, 4), "the sparse magic is missing"},
        {"version 2", set(4, 2, 2), "sparse version 2 is not 1"},
        {"a file header shorter than 28 bytes", set(8, 24, 2), "the sparse header size 24 is wrong"},
        {"a chunk header shorter than 12 bytes", set(10, 8, 2), "the chunk header size 8 is wrong"},
        {"block size 0", set(12, 0, 4), "the block size 0 is not a nonzero multiple of 4"},
        {"block size 4094", set(12, 4094, 4), "the block size 4094 is not a nonzero multiple of 4"},
        {"block size past what libsparse allocates", set(12, 0xD14C3B00, 4),
         "the block size 3511433984 is larger than 64 MiB"},
        {"one block more than the chunks hold", add(16, 1), "the chunks hold 16 blocks, not 17"},
        {"one block fewer than the chunks hold", add(16, -1), "passes the image's 15 blocks"},
        {"one chunk more than the file holds", add(20, 1), "chunk 5 lies past the end of the file"},
        {"more chunks than could fit the file", set(20, 100000, 4), "100000 chunks cannot fit the file"},
        {"a chunk of unknown type", set(FIRST_CHUNK, 0xCAC5, 2), "chunk 0 has an unknown type or block count"},
        {"a raw chunk claiming one block more", add(FIRST_CHUNK + 4, 1), "chunk 0 has a size that does not fit"},
        {"a raw chunk longer than its blocks", add(FIRST_CHUNK + 8, 4), "chunk 0 has a size that does not fit"},
        {"a raw chunk cut short by the file's end", [](Bytes& b) { b.resize(5000); },
         "chunk 0 has a size that does not fit"},
        {"shorter than a header", [](Bytes& b) { b.resize(20); }, "the file is shorter than a sparse header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = sound_image();
        // The chunk-count cases depend on exactly five chunks: adding one to the count at offset
        // 20 makes the checker look for a chunk 5.
        ASSERT_EQ(load_le(bytes.data() + 20, 4), 5u) << "raw, skip, fill, skip, CRC";
        c.change(bytes);
        std::string reason;
        EXPECT_EQ(check(bytes, reason), c.reason == nullptr) << reason;
        // A refusal passes when the reason contains the expected phrase anywhere, so extra detail
        // in the message does not break the case.
        if (c.reason) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

}  // namespace
