/*
 * Tests how load_command_image turns a package entry into a LoadedImage for the device, through a
 * ScriptTransport whose one reply answers the load's query of the download limit. Loaded images
 * sit in a process-wide cache shared per name, kind and limit, so the fixture clears it, and the
 * fastboot error, around every test. Sparse images are cut into pieces that each fit the limit and
 * end in a CRC chunk, and a sparse reader apart from libsparse checks them. "partition" images
 * first pass through adapt_partition_table, whose BTPA and BTPB edits and refusals are also tested
 * directly. The last test checks the simulated device's own acceptance of sparse pieces.
 */
#include "download/image_cache.h"
#include "download/image_partition.h"
#include "download/image_flash.h"
#include "fastboot/fastboot.h"
#include "fastboot_device.h"
#include "formats/flash_info.h"
#include "formats/partition_table.h"
#include "output_capture.h"
#include "run_fixture.h"
#include "script_transport.h"
#include "sparse_reader.h"

#include <sparse/sparse.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

class ImageCacheTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The cache and the fastboot error are both process-wide, so each test starts with no
        // cached image and no error; TearDown clears the cache again so no image outlives its
        // test.
        image_cache_clear();
        fastboot_error_free();
    }
    void TearDown() override { image_cache_clear(); }

    // Runs one load_command_image against `package`; usb_link picks the link kind. Console output
    // is captured and handed back through `output`, so a test can attach it to a failing
    // expectation.
    bool load(const std::string& reply, const std::string& name, const std::string& kind, LoadedImage& out,
              std::string* output = nullptr)
    {
        ScriptTransport transport({reply});
        transport.context.usb_link = usb_link;
        OutputCapture capture;
        bool loaded = load_command_image(transport, package, name, kind, out);
        std::string text = capture.take();
        if (output)
            *output = text;
        return loaded;
    }

    // Entries by name that loads extract from; its extractions count tells how often the cache
    // went back to the package.
    MemoryPlan package;
    bool usb_link = false;
};

// One cached sparse piece, expanded onto `whole` by a reader apart from libsparse.
devsim::SparseRead read_piece(const LoadedImage& image, const SparsePiece& piece, Bytes& whole)
{
    Bytes bytes(static_cast<size_t>(piece.length));
    // A piece is a byte range of the cached file, read back whole and expanded onto `whole`, so
    // pieces read in order rebuild the full image. A short read returns an error result instead of
    // expanding partial bytes.
    if (pread(image.fd, bytes.data(), bytes.size(), piece.offset) != piece.length)
        return {"short read", 0, 0, false};
    return devsim::read_sparse(bytes.data(), bytes.size(), whole);
}

// One row: the link kind, the device's reply, the image size, whether the load succeeds and, if
// not, the exact fastboot error.
struct LimitCase {
    bool usb;
    const char* reply;
    size_t image_size;
    bool loads;
    const char* error;  // the reason of a load that fails
};

class LimitTest : public ImageCacheTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, DeviceLimitDecidesTheLoad)
{
    const LimitCase& c = GetParam();
    usb_link = c.usb;
    package.entries["fw.bin"] = Bytes(c.image_size, 0x11);
    LoadedImage image;
    std::string output;
    EXPECT_EQ(load(c.reply, "fw.bin", "call", image, &output), c.loads) << output;
    // A load that fits keeps the image as a file descriptor of exactly its size.
    if (c.loads) {
        EXPECT_EQ(image.form, IMAGE_FD);
        EXPECT_EQ(image.size, static_cast<int64_t>(c.image_size));
    } else {
        EXPECT_EQ(fastboot_error(), c.error);
    }
}

// The rows fix the effective limit: off USB it never exceeds 0x40000, so 0x40001 fails even under
// a reported 0x10000000 or 0x80000, while on USB the reported value holds (0x80000 of 0x80000
// loads). A limit below 4200 is refused (4199 fails, 4200 loads), and " 0x1000 " parses as 4096
// despite its spaces, so it fails as too small rather than unparsable. Trailing letters or a minus
// sign fail parsing; an empty reply and a FAIL reply each give their own error.
INSTANTIATE_TEST_SUITE_P(
    Limits, LimitTest,
    testing::Values(
        LimitCase{false, "OKAY0x10000000", 0x40000, true, ""},
        LimitCase{false, "OKAY0x10000000", 0x40001, false, "cannot load fw.bin from flash: File too large"},
        LimitCase{true, "OKAY0x10000000", 0x40001, true, ""},
        LimitCase{false, "OKAY0x80000", 0x40001, false, "cannot load fw.bin from flash: File too large"},
        LimitCase{false, "OKAY0x40001", 0x40001, false, "cannot load fw.bin from flash: File too large"},
        LimitCase{true, "OKAY0x80000", 0x80000, true, ""},
        LimitCase{false, "OKAY0x2000", 0x2000, true, ""},
        LimitCase{false, "OKAY0x2000", 0x2001, false, "cannot load fw.bin from flash: File too large"},
        LimitCase{false, "OKAY4199", 100, false, "target max download size is too small"},
        LimitCase{false, "OKAY4200", 4200, true, ""},
        LimitCase{false, "OKAY 0x1000 ", 100, false, "target max download size is too small"},
        LimitCase{false, "OKAY12abc", 100, false, "couldn't parse max-download-size '12abc'"},
        LimitCase{false, "OKAY-4200", 100, false, "couldn't parse max-download-size '-4200'"},
        LimitCase{false, "OKAY", 100, false, "target didn't report max-download-size"},
        LimitCase{false, "FAILno", 100, false, "remote: no"},
        LimitCase{true, "OKAY0x100000", 1023, true, ""},
        LimitCase{true, "OKAY0x200000", 0x100000, true, ""}));

TEST_F(ImageCacheTest, ImagesAreSharedPerKindAndLimit)
{
    package.entries["system.img"] = random_bytes(0x80000, 1);
    usb_link = true;
    LoadedImage a, b, c, d;
    // a and b share kind and limit, so b comes from the cache; c differs only in limit and d only
    // in kind, so each adds an entry: three entries, three extractions.
    ASSERT_TRUE(load("OKAY0x40000", "system.img", "flash", a));
    ASSERT_TRUE(load("OKAY0x40000", "system.img", "flash", b));
    ASSERT_TRUE(load("OKAY0x100000", "system.img", "flash", c));
    ASSERT_TRUE(load("OKAY0x100000", "system.img", "fuse", d));
    EXPECT_EQ(a.fd, b.fd);
    EXPECT_EQ(a.pieces, b.pieces);
    EXPECT_NE(a.fd, c.fd);
    EXPECT_EQ(image_cache_size(), 3u);
    EXPECT_EQ(package.extractions, 3);
    // Under a 0x40000 limit the 0x80000-byte image is cut into sparse pieces laid back to back in
    // one file, none longer than the limit, which is why a has more pieces than c.
    EXPECT_EQ(a.form, IMAGE_SPARSE);
    EXPECT_GT(a.pieces->size(), c.pieces->size());
    int64_t offset = 0;
    for (const SparsePiece& piece : *a.pieces) {
        EXPECT_EQ(piece.offset, offset);
        EXPECT_LE(piece.length, 0x40000);
        offset += piece.length;
    }
    EXPECT_EQ(lseek(a.fd, 0, SEEK_END), offset);
    // Each piece must stand alone: expanded in order by the independent reader, every one ends in
    // a CRC chunk, and together they rebuild the package bytes.
    for (const LoadedImage* image : {&a, &c}) {
        Bytes whole;
        for (const SparsePiece& piece : *image->pieces) {
            devsim::SparseRead read = read_piece(*image, piece, whole);
            ASSERT_EQ(read.error, "") << "piece at " << piece.offset;
            EXPECT_TRUE(read.ends_with_crc) << "piece at " << piece.offset;
        }
        EXPECT_EQ(whole, package.entries["system.img"]);
    }
    // The "fuse" kind keeps the image in memory instead of as a sparse file.
    ASSERT_EQ(d.form, IMAGE_MEMORY);
    EXPECT_EQ(*d.memory, package.entries["system.img"]);
}

TEST_F(ImageCacheTest, MissingEntryFailsWithItsName)
{
    LoadedImage image;
    std::string output;
    EXPECT_FALSE(load("OKAY0x40000", "absent.img", "boot", image, &output));
    EXPECT_EQ(fastboot_error(), "archive does not contain 'absent.img'") << output;
    // A failed load leaves no cache entry behind.
    EXPECT_EQ(image_cache_size(), 0u);
}

// Table builders for the two layouts.
struct Entry {
    // One table entry as btpa writes it; each number is cut to 32 bits when written.
    const char* name;
    const char* type;
    uint64_t start, size, vstart, vsize;
    uint32_t depth;
};

// Writes `v` little-endian, low byte first; the caller keeps `at + 4` inside `b`.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads back the little-endian 32-bit value that put32 writes.
uint32_t get32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Builds a 2188-byte BTPA table: magic, a count at 4, 32 slots of 68 bytes from 8 (name 32, type
// 16, then start, size, vstart, vsize and depth at 48 to 64), and the CRC field at 8 + 68 × 32 =
// 2184, left zero. A `count_field` other than UINT32_MAX is written as given, so a count can
// disagree with the entries; only the first 32 entries are written.
Bytes btpa(const std::vector<Entry>& entries, uint32_t count_field = UINT32_MAX)
{
    Bytes table(2188, 0);
    memcpy(table.data(), "BTPA", 4);
    put32(table, 4, count_field == UINT32_MAX ? static_cast<uint32_t>(entries.size()) : count_field);
    for (size_t i = 0; i < entries.size() && i < 32; ++i) {
        size_t at = 8 + 68 * i;
        // The table starts zero-filled and at most 31 or 15 bytes are copied, so names and types
        // stay NUL-terminated inside their 32- and 16-byte fields.
        strncpy(reinterpret_cast<char*>(&table[at]), entries[i].name, 31);
        strncpy(reinterpret_cast<char*>(&table[at + 32]), entries[i].type, 15);
        put32(table, at + 48, static_cast<uint32_t>(entries[i].start));
        put32(table, at + 52, static_cast<uint32_t>(entries[i].size));
        put32(table, at + 56, static_cast<uint32_t>(entries[i].vstart));
        put32(table, at + 60, static_cast<uint32_t>(entries[i].vsize));
        put32(table, at + 64, entries[i].depth);
    }
    return table;
}

// Reads text up to its NUL; it depends on the field holding a zero inside the buffer.
std::string text_at(const Bytes& b, size_t at)
{
    return std::string(reinterpret_cast<const char*>(&b[at]));
}

TEST_F(ImageCacheTest, BtpaRootedAtAllGainsExternal)
{
    // A tree rooted at a depth-0 "all" entry, which is what gains "external".
    Bytes table = btpa({{"all", "part", 0, 0x1000000, 0xffffffff, 0x1000000, 0},
                        {"boot", "raw", 0, 0x10000, 0xffffffff, 0x8000, 1},
                        {"data", "cust", 0x10000, 0x20000, 0xffffffff, 0x20000, 1}});
    uint32_t magic = 0;
    std::string reason;
    ASSERT_TRUE(adapt_partition_table(table, magic, reason));
    EXPECT_EQ(magic, BTPA_MAGIC);
    // Adaptation inserts "external" of type flash after "all", pushes boot and data one level
    // deeper to depth 2 and turns data's "cust" type into raw; the count goes from 3 to 4.
    ASSERT_EQ(get32(table, 4), 4u);
    const char* names[] = {"all", "external", "boot", "data"};
    const char* types[] = {"part", "flash", "raw", "raw"};
    const uint32_t depths[] = {0, 1, 2, 2};
    for (size_t i = 0; i < 4; ++i) {
        size_t at = 8 + 68 * i;
        EXPECT_EQ(text_at(table, at), names[i]);
        EXPECT_EQ(text_at(table, at + 32), types[i]);
        EXPECT_EQ(get32(table, at + 64), depths[i]);
    }
    EXPECT_EQ(get32(table, 8 + 68 + 52), 0x1000000u);  // external spans "all"
    // The CRC is renewed over the 2184 bytes before it.
    EXPECT_EQ(get32(table, 2184), static_cast<uint32_t>(crc32(0, table.data(), 2184)));
}

// A table that needs no edit still goes out with its CRC renewed.
TEST_F(ImageCacheTest, BtpaWithoutEditsGetsItsCrcRenewed)
{
    // A single depth-0 entry without "all" needs no edit, so only the deliberately wrong CRC may
    // change.
    Bytes table = btpa({{"boot", "raw", 0, 0x10000, 0xffffffff, 0x8000, 0}});
    put32(table, 2184, 0xdeadbeef);
    Bytes expected = table;
    put32(expected, 2184, static_cast<uint32_t>(crc32(0, table.data(), 2184)));
    uint32_t magic = 0;
    std::string reason;
    ASSERT_TRUE(adapt_partition_table(table, magic, reason));
    EXPECT_EQ(table, expected);
}

TEST_F(ImageCacheTest, TablesThatCannotBeAdapted)
{
    // 32 entries with "all" first fill every slot, leaving none for "external".
    std::vector<Entry> full(32, Entry{"p", "raw", 0, 1, 0, 1, 1});
    full[0] = {"all", "part", 0, 1, 0, 1, 0};
    std::vector<std::pair<Bytes, std::string>> bad = {
        {btpa(full), "BTPA table of 32 entries has no room for \"external\""},
        {btpa({}, 33), "BTPA table with 33 entries, at most 32"},
        {btpa({{"boot", "raw", 0, 1, 0, 1, 0}}), "BTPA table of 2187 bytes, needs 2188"},
    };
    // The one-entry table is cut to 2187 bytes after building, one short of the fixed size.
    bad.back().first.resize(2187);
    // Shorter than the count field itself.
    for (size_t size : {4, 5, 7}) {
        Bytes head(size, 0);
        memcpy(head.data(), "BTPA", 4);
        bad.push_back({head, "BTPA table of " + std::to_string(size) + " bytes, needs 2188"});
    }
    // BTPB has a 16-byte header and 88-byte entries: 16 + 88 × 2 − 1 = 191 bytes is one byte short
    // for the declared count of 2.
    Bytes btpb(16 + 88 * 2 - 1, 0);
    memcpy(btpb.data(), "BTPB", 4);
    put32(btpb, 4, 2);
    bad.push_back({btpb, "BTPB table of 191 bytes cannot hold 2 entries"});
    // Five bytes fall short of the 16-byte header itself.
    bad.push_back({Bytes{'B', 'T', 'P', 'B', 1}, "BTPB table of 5 bytes, shorter than its header"});
    // Each refusal must give its exact reason.
    for (auto& [table, expected] : bad) {
        uint32_t magic = 0;
        std::string reason;
        EXPECT_FALSE(adapt_partition_table(table, magic, reason)) << expected;
        EXPECT_EQ(reason, expected);
    }
}

// A "partition" image too short for its layout fails its load with the reason.
TEST_F(ImageCacheTest, ShortPartitionImageFailsItsLoadWithTheReason)
{
    package.entries["partition.bin"] = Bytes{'B', 'T', 'P', 'A', 2, 0};
    LoadedImage image;
    std::string output;
    // The 6-byte image fails as a table, and neither the cache nor the kept partition table
    // records it.
    EXPECT_FALSE(load("OKAY0x40000", "partition.bin", "partition", image, &output));
    EXPECT_EQ(fastboot_error(), "cannot load partition.bin from flash: BTPA table of 6 bytes, needs 2188") << output;
    EXPECT_EQ(image_cache_size(), 0u);
    EXPECT_TRUE(image_last_partition_table().empty());
}

TEST_F(ImageCacheTest, BtpbCustBecomesRawWithANewCrc)
{
    // BTPB keeps its count at 4 and its CRC field at 8, with 88-byte entries from 16 whose type
    // lies 32 bytes in.
    Bytes table(16 + 88 * 2, 0);
    memcpy(table.data(), "BTPB", 4);
    put32(table, 4, 2);
    put32(table, 8, 0xdeadbeef);
    strcpy(reinterpret_cast<char*>(&table[16]), "all");
    strcpy(reinterpret_cast<char*>(&table[16 + 32]), "part");
    strcpy(reinterpret_cast<char*>(&table[16 + 88]), "cust");
    strcpy(reinterpret_cast<char*>(&table[16 + 88 + 32]), "cust");
    uint32_t magic = 0;
    std::string reason;
    // No "external" is added here: the count stays 2, only the type "cust" becomes raw, and the
    // name "cust" is left alone.
    ASSERT_TRUE(adapt_partition_table(table, magic, reason));
    EXPECT_EQ(get32(table, 4), 2u);
    EXPECT_EQ(text_at(table, 16 + 32), "part");
    EXPECT_EQ(text_at(table, 16 + 88), "cust");
    EXPECT_EQ(text_at(table, 16 + 88 + 32), "raw");
    // The BTPB CRC covers the whole table with its own field taken as zero, unlike BTPA's, which
    // covers only the bytes before it.
    Bytes zeroed = table;
    put32(zeroed, 8, 0);
    EXPECT_EQ(get32(table, 8), static_cast<uint32_t>(crc32(0, zeroed.data(), static_cast<uInt>(zeroed.size()))));
}

TEST_F(ImageCacheTest, OtherImagesStayAsTheyAre)
{
    // A FNIF head sets magic to FINF_MAGIC and any other head, here FIP!, sets 0; starting magic
    // at 1 shows it is always written, and neither image changes.
    for (const char* head : {"FNIF", "FIP!"}) {
        Bytes image(100, 0x42);
        memcpy(image.data(), head, 4);
        Bytes copy = image;
        uint32_t magic = 1;
        std::string reason;
        ASSERT_TRUE(adapt_partition_table(copy, magic, reason));
        EXPECT_EQ(copy, image);
        EXPECT_EQ(magic, std::string(head) == "FNIF" ? FINF_MAGIC : 0u);
    }
}

// A sparse image of `data` in two chunks, as libsparse writes it (its CRC
// leaves holes out and counts one block of a fill, so the image has neither).
Bytes sparse_image(const Bytes& data, bool crc)
{
    sparse_file* image = sparse_file_new(4096, static_cast<int64_t>(data.size()));
    unsigned half = static_cast<unsigned>(data.size() / 2);
    sparse_file_add_data(image, const_cast<uint8_t*>(data.data()), half, 0);
    // The second half starts at block half / 4096; for the 16-block data used below that is block
    // 8.
    sparse_file_add_data(image, const_cast<uint8_t*>(data.data()) + half, half, half / 4096);
    Bytes bytes;
    SparseSink sink{&bytes};
    // Writes the sparse format, with or without the CRC chunk, into `bytes` through the memory
    // sink.
    sparse_file_callback(image, true, crc, sparse_to_memory_cb, &sink);
    sparse_file_destroy(image);
    return bytes;
}

// A sparse image reaches the device whole, in pieces that end in their CRC:
// sent as it is where it fits the limit and ends in its CRC chunk.
TEST_F(ImageCacheTest, ASparseImageIsSentWholeInPiecesWithTheirCrc)
{
    struct Case {
        bool crc;
        const char* limit;
        bool as_is;
    };
    // 16 blocks make 64 KiB of data before any headers.
    Bytes data = random_bytes(16 * 4096, 5);
    // With a CRC under 0x40000 the image fits and already ends in its CRC, so it goes as written
    // in one piece; without a CRC it still fits one piece but is rewritten to gain one; with a CRC
    // under 0x8000 it exceeds the limit and is split.
    for (const Case& c : {Case{true, "OKAY0x40000", true}, Case{false, "OKAY0x40000", false},
                          Case{true, "OKAY0x8000", false}}) {
        SCOPED_TRACE(testing::Message() << "crc " << c.crc << ", limit " << c.limit);
        // Every case loads the same name and kind, the first two with the same limit, so without
        // clearing the second case would get the first one's cached image.
        image_cache_clear();
        package.entries["vendor.img"] = sparse_image(data, c.crc);
        LoadedImage image;
        ASSERT_TRUE(load(c.limit, "vendor.img", "flash", image));
        ASSERT_EQ(image.form, IMAGE_SPARSE);
        Bytes whole;
        for (const SparsePiece& piece : *image.pieces) {
            devsim::SparseRead read = read_piece(image, piece, whole);
            ASSERT_EQ(read.error, "");
            EXPECT_TRUE(read.ends_with_crc);
        }
        EXPECT_EQ(whole, data);
        // Reads back the whole cached file to compare it with the package entry.
        Bytes sent(static_cast<size_t>(lseek(image.fd, 0, SEEK_END)));
        ASSERT_EQ(pread(image.fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        if (c.as_is) {
            EXPECT_EQ(sent, package.entries["vendor.img"]);
        }
        EXPECT_EQ(image.pieces->size() == 1, c.as_is || !c.crc);
    }
}

// libsparse divides by the block size it is given: a header with block size
// 0 is refused before it reads it, and the device's download ends.
TEST_F(ImageCacheTest, ASparseImageWithBlockSizeZeroFailsItsLoad)
{
    Bytes data = random_bytes(2 * 4096, 3);
    sparse_file* image = sparse_file_new(4096, 4 * 4096);
    sparse_file_add_data(image, data.data(), static_cast<unsigned>(data.size()), 0);
    Bytes bytes;
    SparseSink sink{&bytes};
    sparse_file_callback(image, true, false, sparse_to_memory_cb, &sink);
    sparse_file_destroy(image);
    // Bytes 12 to 15 of the sparse file header hold the block size, so zeroing them makes the
    // header claim blocks of 0 bytes.
    memset(&bytes[12], 0, 4);
    package.entries["bad.img"] = bytes;
    ScriptTransport transport({"OKAY0x40000"});
    LoadedImage loaded;
    std::string reason;
    {
        OutputCapture capture;
        // This load ends by throwing FatalError, so the reason is taken from the exception.
        try {
            load_command_image(transport, package, "bad.img", "flash", loaded);
        } catch (const FatalError& e) {
            reason = e.what();
        }
        // Drains what the load printed so it stays out of the test's output.
        capture.take();
    }
    EXPECT_NE(reason.find("cannot sparse read file"), std::string::npos) << reason;
}

TEST_F(ImageCacheTest, PartitionLoadAdaptsOnceAndKeepsTheTable)
{
    package.entries["partition.bin"] = btpa({{"all", "part", 0, 0x100000, 0, 0x100000, 0}});
    LoadedImage first, second;
    // The second load hits the cache: the same descriptor and a single extraction.
    ASSERT_TRUE(load("OKAY0x40000", "partition.bin", "partition", first));
    ASSERT_TRUE(load("OKAY0x40000", "partition.bin", "partition", second));
    EXPECT_EQ(first.magic, BTPA_MAGIC);
    EXPECT_EQ(first.fd, second.fd);
    EXPECT_EQ(package.extractions, 1);
    // The kept table is the adapted one, "all" plus the inserted "external" for a count of 2, and
    // the cached file holds exactly those bytes.
    std::string kept = image_last_partition_table();
    ASSERT_EQ(kept.size(), 2188u);
    EXPECT_EQ(get32(Bytes(kept.begin(), kept.end()), 4), 2u);
    Bytes sent(2188);
    ASSERT_EQ(pread(first.fd, sent.data(), sent.size(), 0), 2188);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), kept);
}

// The simulated device takes only pieces whose CRC chunk holds for their data.
TEST(SimulatedDeviceSparse, RefusesPiecesWhoseCrcDoesNotHold)
{
    struct Damage {
        const char* what;
        bool crc;                            // written with a CRC chunk
        std::function<void(Bytes&)> change;  // applied to the written bytes
        bool taken;
    };
    const Bytes data = random_bytes(3 * 4096, 8);
    auto write = [&](bool crc) {
        // 12 blocks: data in blocks 0 and 1, a fill over blocks 4 to 6, data in block 9; blocks 2,
        // 3, 7, 8, 10 and 11 are holes.
        sparse_file* image = sparse_file_new(4096, 12 * 4096);
        sparse_file_add_data(image, const_cast<uint8_t*>(data.data()), 2 * 4096, 0);
        sparse_file_add_fill(image, 0x11223344, 3 * 4096, 4);
        sparse_file_add_data(image, const_cast<uint8_t*>(data.data()) + 2 * 4096, 4096, 9);
        Bytes bytes;
        SparseSink sink{&bytes};
        sparse_file_callback(image, true, crc, sparse_to_memory_cb, &sink);
        sparse_file_destroy(image);
        return bytes;
    };
    // The sparse file header is 28 bytes and a chunk header 12, so this is the first byte of the
    // first data chunk; 5000 past it is still inside its 8192 bytes.
    constexpr size_t FIRST_DATA = 28 + 12;
    const Damage cases[] = {
        {"sound", true, [](Bytes&) {}, true},
        {"without CRC", false, [](Bytes&) {}, false},
        {"a data byte changed", true, [](Bytes& b) { b[FIRST_DATA + 5000] ^= 1; }, false},
        {"the CRC changed", true, [](Bytes& b) { b[b.size() - 1] ^= 0x80; }, false},
        {"cut short", true, [](Bytes& b) { b.resize(b.size() - 4); }, false},
    };
    // The partition starts as 0x5A everywhere so the check also shows holes leave bytes untouched;
    // a refused piece is not compared further.
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = write(c.crc);
        c.change(bytes);
        Bytes partition(12 * 4096, 0x5A);
        ASSERT_EQ(devsim::apply_sparse(bytes, partition), c.taken);
        if (!c.taken)
            continue;
        Bytes expected(12 * 4096, 0x5A);
        std::copy(data.begin(), data.begin() + 2 * 4096, expected.begin());
        // The fill value 0x11223344 as its four bytes, low byte first, repeated over the 3 blocks
        // from block 4.
        for (size_t i = 4 * 4096; i < 7 * 4096; i += 4)
            memcpy(&expected[i], "\x44\x33\x22\x11", 4);
        std::copy(data.begin() + 2 * 4096, data.end(), expected.begin() + 9 * 4096);
        EXPECT_EQ(partition, expected);
    }
}

}  // namespace
