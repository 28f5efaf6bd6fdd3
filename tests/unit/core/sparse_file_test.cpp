/*
 * Checks write_sparse_with_crc against libsparse's own sparse_file_write with its CRC on, byte for
 * byte, and checks the raw-image padding helpers. Each image is built with libsparse calls and
 * written twice, once by each writer, through the helper written. Each write goes into its own
 * file from tmpfile_fd, and the two files are compared whole. The padding cases check the padded
 * result and the source left behind, then pad the source in place and check it again.
 */
#include "core/files.h"
#include "core/sparse_file.h"
#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte comes from its own index, multiplied and shifted, so every call with the same size
// gives the same bytes to both writers.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return bytes;
}

// The size comes from fstat and the bytes are read with pread from offset 0, so the descriptor's
// own offset stays where the writer left it.
Bytes file_bytes(int fd)
{
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    Bytes bytes(static_cast<size_t>(st.st_size));
    EXPECT_TRUE(pread_fully(fd, bytes.data(), bytes.size(), 0));
    return bytes;
}

// `write` at the descriptor's offset after `prefix` bytes already there.
Bytes written(sparse_file* image, size_t prefix, const std::function<bool(sparse_file*, int)>& write)
{
    // Each call gets its own file, so the two writers never share an offset or leftover bytes.
    UniqueFd fd(tmpfile_fd());
    Bytes head(prefix, 0xA5);
    // The prefix goes through the descriptor, so the writer under test starts at offset prefix
    // rather than 0, as in the 777-byte case.
    EXPECT_TRUE(write_fully(fd.get(), head.data(), head.size()));
    EXPECT_TRUE(write(image, fd.get()));
    // The writer must leave the offset at the file's end: one that seeks back or stops short fails
    // here even when the bytes match.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(file_bytes(fd.get()).size()));
    return file_bytes(fd.get());
}

// The flags follow sparse_file_write's order: gz off, sparse on, CRC on. libsparse reports success
// as 0.
bool libsparse_with_crc(sparse_file* image, int fd)
{
    return sparse_file_write(image, fd, false, true, true) == 0;
}

// One image recipe: its block size, how many bytes precede it in the file, and the libsparse calls
// that fill it from the shared data.
struct Shape {
    const char* name;
    unsigned block;
    size_t prefix;
    std::function<void(sparse_file*, Bytes&)> fill;
};

// The same bytes as libsparse's own writer with its CRC on, for every kind of
// chunk, a piece cut by resparse and a file that does not start at offset 0.
TEST(WriteSparseWithCrc, WritesWhatLibsparseWritesWithItsCrc)
{
    // 3 MiB covers the largest read, 300 blocks of 4096 starting 6 blocks in, which ends at 306 *
    // 4096 = 1253376 bytes.
    Bytes data = pattern(3 << 20);
    const Shape shapes[] = {
        {"one data chunk", 4096, 0, [](sparse_file* s, Bytes& d) { sparse_file_add_data(s, d.data(), 64 * 4096, 0); }},
        {"data, fill, holes", 4096, 0,
         [](sparse_file* s, Bytes& d) {
             sparse_file_add_data(s, d.data(), 6 * 4096, 0);
             // Data covers blocks 0 to 5, the fill covers 10 to 14 and the second data run covers
             // 20 to 319, leaving holes at 6 to 9, 15 to 19 and from 320 on.
             sparse_file_add_fill(s, 0xdeadbeef, 5 * 4096, 10);
             sparse_file_add_data(s, d.data() + 6 * 4096, 300 * 4096, 20);
         }},
        {"fill only, small blocks", 1024, 0, [](sparse_file* s, Bytes&) { sparse_file_add_fill(s, 0x11223344, 900 * 1024, 3); }},
        {"empty", 4096, 0, [](sparse_file*, Bytes&) {}},
        {"after other bytes", 4096, 777,
         [](sparse_file* s, Bytes& d) {
             sparse_file_add_fill(s, 0, 4096, 0);
             sparse_file_add_data(s, d.data(), 2 * 4096, 2);
         }},
    };
    for (const Shape& shape : shapes) {
        // A length of 1 << 22 is 1024 blocks of 4096 or 4096 blocks of 1024, so every shape here
        // ends in a hole.
        SparseFile image(sparse_file_new(shape.block, 1 << 22));
        shape.fill(image.get(), data);
        EXPECT_EQ(written(image.get(), shape.prefix, write_sparse_with_crc),
                  written(image.get(), shape.prefix, libsparse_with_crc))
            << shape.name;
    }

    SparseFile whole(sparse_file_new(4096, 3 << 20));
    sparse_file_add_data(whole.get(), data.data(), 200 * 4096, 0);
    sparse_file_add_fill(whole.get(), 0x5a5a5a5a, 100 * 4096, 300);
    sparse_file_add_data(whole.get(), data.data(), 200 * 4096, 500);
    sparse_file* pieces[8] = {};
    // The image holds 400 data blocks, 1638400 bytes, which is more than three 512 KiB pieces'
    // worth, so the split must give at least three and fit the 8 slots.
    int count = sparse_file_resparse(whole.get(), 512 << 10, pieces, 8);
    ASSERT_GT(count, 2);
    ASSERT_LE(count, 8);
    for (int i = 0; i < count; ++i) {
        SparseFile piece(pieces[i]);
        EXPECT_EQ(written(piece.get(), 0, write_sparse_with_crc), written(piece.get(), 0, libsparse_with_crc))
            << "piece " << i;
    }
}

// /dev/null opened write-only takes the writes but cannot be read back, and the test expects that
// to make write_sparse_with_crc fail.
TEST(WriteSparseWithCrc, FailsWhenTheFileCannotBeReadBack)
{
    Bytes data = pattern(8 * 4096);
    SparseFile image(sparse_file_new(4096, 8 * 4096));
    sparse_file_add_data(image.get(), data.data(), 8 * 4096, 0);
    UniqueFd fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // errno is cleared first, so a value left over from earlier calls cannot satisfy the check
    // below.
    errno = 0;
    EXPECT_FALSE(write_sparse_with_crc(image.get(), fd.get()));
    EXPECT_NE(errno, 0);
}

// Raw data is padded with zeros to a whole block, in place or in a copy that
// leaves the file as it was; sparse images and whole blocks are not touched.
TEST(RawImagePadding, PadsRawDataToAWholeBlockAlone)
{
    // Seven bytes that the last case treats as a sparse image: no padding is expected for them,
    // even though 7 is not a whole block.
    Bytes sparse_magic = {0x3a, 0xff, 0x26, 0xed, 1, 2, 3};
    const struct {
        const char* name;
        Bytes bytes;
        size_t padded;
    } cases[] = {
        {"empty", {}, 0},
        {"one byte", pattern(1), 4096},
        {"one byte short of a block", pattern(4095), 4096},
        {"a block and one byte", pattern(4097), 8192},
        {"whole blocks", pattern(3 * 4096), 3 * 4096},
        {"a sparse image", sparse_magic, sparse_magic.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected = c.bytes;
        // The expected bytes are the input with zeros appended up to the padded length; for
        // example, 4097 bytes gain 4095 zeros to reach 8192.
        expected.resize(c.padded, 0);

        UniqueFd source(tmpfile_fd());
        ASSERT_TRUE(write_fully(source.get(), c.bytes.data(), c.bytes.size()));
        UniqueFd copy;
        // The result is either the source descriptor itself or a padded copy held in copy; a
        // negative value means failure.
        int padded = padded_raw_image(source.get(), copy);
        ASSERT_GE(padded, 0);
        // The source comes back exactly when nothing is added: the empty file, whole blocks and
        // the sparse image.
        EXPECT_EQ(padded == source.get(), c.padded == c.bytes.size());
        EXPECT_EQ(file_bytes(padded), expected);
        // Making the copy must leave the source file unchanged.
        EXPECT_EQ(file_bytes(source.get()), c.bytes);

        // Padding in place must give the same bytes as the copy did.
        ASSERT_TRUE(pad_raw_image(source.get()));
        EXPECT_EQ(file_bytes(source.get()), expected);
    }
}

}  // namespace
