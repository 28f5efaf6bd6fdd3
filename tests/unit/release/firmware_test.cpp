// The firmware stream of a plan, written alone by the package writer and read
// back by read_firmware.py (Python's struct, zlib and lzma).
#include "release/firmware/pieces.h"
#include "release/package/package.h"
#include "support/line_names.h"
#include "support/release_firmware.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

// The seed fixes the bytes, so each image and its digest are the same on every run.
std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

// Words and numbers: LZMA makes it much smaller.
std::string text_bytes(size_t size)
{
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of the firmware text\n";
    text.resize(size);
    return text;
}

// Little-endian, low byte first: for example, 4096 is written as 00 10 00 00.
void put32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

// A sparse image of 4 KiB blocks: raw, fill, skipped and raw again.
std::string sparse_image()
{
    // raw1 and raw2 hold exactly 3 and 2 blocks of 4096 bytes, matching the block counts their
    // chunks declare.
    std::string raw1 = random_bytes(3 * 4096, 5);
    std::string raw2 = random_bytes(2 * 4096, 6);
    std::string out;
    put32(out, 0xED26FF3A);
    out += std::string("\x01\x00\x00\x00\x1c\x00\x0c\x00", 8);
    put32(out, 4096);
    // The total of 14 blocks is the sum of the four chunks' counts: 3 raw, 4 fill, 5 skipped and 2
    // raw. Together with the header's four-chunk count, this keeps the image consistent.
    put32(out, 3 + 4 + 5 + 2);  // blocks
    put32(out, 4);              // chunks
    put32(out, 0);
    // Each chunk is a 16-bit little-endian type, two zero bytes, a block count, and a total size
    // counting its own 12-byte header plus the body.
    auto chunk = [&out](uint16_t type, uint32_t blocks, const std::string& body) {
        out.push_back(static_cast<char>(type & 0xFF));
        out.push_back(static_cast<char>(type >> 8));
        out += std::string(2, '\0');
        put32(out, blocks);
        put32(out, static_cast<uint32_t>(12 + body.size()));
        out += body;
    };
    // Raw chunks carry their blocks, the fill chunk carries 4 bytes, and the skipped chunk carries
    // no body.
    chunk(0xCAC1, 3, raw1);
    chunk(0xCAC2, 4, "\xa5\x5a\xa5\x5a");
    chunk(0xCAC3, 5, "");
    chunk(0xCAC1, 2, raw2);
    return out;
}

// A working configuration whose plan and images the test sets; the stream is
// written alone to out/firmware.bin.
struct Firmware {
    // Members are built in declaration order, so the tree exists and `set` is built from an empty
    // object before `config` is bound to it.
    Firmware() : set(memory_set(Json::Value(Json::objectValue))), config(*set)
    {
        fs::create_directories(tree.path("out"));
        // A 256 KiB call limit, a 4 MiB flash limit and no LZMA. expectation() repeats the same
        // limits, so a test that changes one here must change it there too.
        config.doc["firmwareGenerator"] = release_json(R"({"name": "talwy", "call-max-download-size": "256KiB",
            "flash-max-download-size": "4MiB", "use-lzma-compression": false})");
    }
    // A plan entry; with `bytes` its image, under the entry's `image` name.
    void add(const char* json, const std::string* bytes = nullptr)
    {
        // The entry's JSON becomes a plan entry. Only entries given bytes also get an image.
        Json::Value entry = release_json(json);
        std::optional<size_t> image;
        if (bytes) {
            std::string name = entry["image"].asString();
            tree.write("images/" + name, *bytes);
            images[name] = *bytes;
            // The image is written under images/ and kept in `images` for the expectation. Its
            // open descriptor is handed to add_image_entry, and the returned index links it to the
            // plan entry.
            image = add_image_entry(config, name, name,
                                    UniqueFd(open(tree.path("images/" + name).c_str(), O_RDONLY | O_CLOEXEC)));
        }
        add_plan_entry(config, entry, image);
    }
    void add(const char* json, const std::string& bytes) { add(json, &bytes); }
    void partition(const std::string& name, const std::string& format)
    {
        PartitionNode node;
        node.name = name;
        node.format = format;
        config.flat_partitions.push_back(node);
    }
    bool write()
    {
        bool ok = false;
        // The printed output is captured in `output`, so a failing test can show it and the
        // failure tests can search it for names.
        output = captured([&] { ok = release_write_target_package(config, path(), true); });
        return ok;
    }
    std::string path() const { return tree.path("out/firmware.bin"); }
    FirmwareExpectation expectation() const
    {
        FirmwareExpectation expected;
        expected.magic = "!TALWY! ";
        expected.plan = config.doc["downloadJson"];
        expected.images = images;
        expected.call_limit = 256 * 1024;
        expected.flash_limit = 4 << 20;
        return expected;
    }

    ReleaseTree tree;
    std::unique_ptr<ReleaseConfigSet> set;
    ReleaseConfig config;
    std::map<std::string, std::string> images;
    std::string output;
};

// Each generator name has its own 8-byte magic at the start of the stream. A name with no magic
// fails, as a later test shows.
TEST(FirmwareStream, OneRequireGivesTheHeaderAndOneRecord)
{
    const struct {
        const char* name;
        const char* magic;
    } generators[] = {{"talwy", "!TALWY! "}, {"morvek", "!MORVEK!"}, {"quilan", "!QUILAN!"}};
    for (const auto& g : generators) {
        SCOPED_TRACE(g.name);
        Firmware f;
        f.config.doc["firmwareGenerator"]["name"] = g.name;
        f.add(R"({"command": "require", "group": "0", "name": "product", "value": "X"})");
        ASSERT_TRUE(f.write()) << f.output;
        // The whole file is compared byte for byte: the magic, then the text after it, holding the
        // single getvar request and its OKAY answer.
        EXPECT_EQ(read_file_bytes(f.path()), std::string(g.magic) + "00000027\n\ngetvar:product\nOKAYX\n");
    }
}

TEST(FirmwareStream, EveryPlanEntryIsRecordedAsTheConversationItAsksFor)
{
    Firmware f;
    f.add(R"({"command": "require", "group": "0", "name": "product", "value": "demo"})");
    f.add(R"({"command": "require", "group": "0", "name": "count", "value": 12})");
    f.add(R"({"command": "progress", "group": "0", "name": "weight", "value": 1000})");
    f.add(R"({"command": "progress", "group": "0", "name": "weight", "value": 100})");  // below W: 32 bits wrap
    f.add(R"({"command": "call", "group": "0", "image": "flasher.bin"})", random_bytes(1000, 1));
    f.add(R"({"command": "boot", "group": "0", "image": "boot.img"})", random_bytes(256 * 1024, 2));
    f.add(R"({"command": "partition", "group": "0", "image": "partition.bin"})", random_bytes(544, 3));
    f.add(R"({"command": "fuse", "group": "1", "image": "fuse.bin", "weight": 128})", random_bytes(128, 4));
    f.add(R"({"command": "identify", "group": "1", "image": "id.bin"})", std::string());
    f.add(R"({"command": "flash", "group": "1", "image": "tools.bin", "partition": "tools", "weight": 100,
              "productionOnly": true})", random_bytes(100, 8));
    f.add(R"({"command": "erase", "group": "1", "partition": "cache", "weight": 28, "productionOnly": true})");
    f.add(R"({"command": "erase", "group": "2", "partition": "env", "weight": 65536})");
    f.add(R"({"command": "upload", "group": "2", "image": "all.group", "partition": "all", "weight": 3})");
    f.add(R"({"command": "upgrade", "group": "2", "name": "ota", "value": "system/b.bin", "weight": 8192})");
    f.add(R"({"command": "reboot", "group": "3"})");
    f.add(R"({"command": "go", "group": "3"})");
    ASSERT_TRUE(f.write()) << f.output;
    Json::Value stream = read_firmware(f.path());
    expect_firmware(stream, f.expectation());
    // The readable lines the expectation builds from the same texts.
    EXPECT_EQ(stream["records"][2][0], release_json(R"(["progress:00000368", "OKAY"])"));
    // The two progress values are 900 apart, and in 32 bits 0x368 minus 0xffffffe4 is 872 + 28 =
    // 900, so the smaller one wrapped below zero.
    EXPECT_EQ(stream["records"][3][0], release_json(R"(["progress:ffffffe4", "OKAY"])"));
    // The call's size check asks for the download limit, and 00040000 is 262144, the 256 KiB call
    // limit. The 1000-byte image is then downloaded as 000003e8.
    EXPECT_EQ(stream["records"][4][0], release_json(R"(["getvar:max-download-size", "OKAY\t00040000"])"));
    EXPECT_EQ(stream["records"][4][1][0].asString(), "download:000003e8");
    // The upgrade request carries its name, its value and the weight 8192 as 00002000.
    EXPECT_EQ(stream["records"][10][0], release_json(R"(["upgrade:ota:system/b.bin:00002000", "OKAY"])"));
    // The sixteen plan entries give eleven records, so some entries do not make a record of their
    // own.
    EXPECT_EQ(stream["records"].size(), 11u);
}

TEST(FirmwareStream, FlashedImagesGoInPiecesThatRebuildThem)
{
    const std::string random = random_bytes(10 << 20, 9);
    const std::string text = text_bytes(10 << 20);
    // The first 6 MiB of text followed by 6 MiB of random bytes, so some pieces compress and
    // others do not.
    const std::string mixed = text.substr(0, 6 << 20) + random.substr(0, 6 << 20);
    struct {
        const char* what;
        const std::string& image;
        bool lzma;
        const char* format;  // of the partition
        size_t min_pieces;
        bool some_sparse, some_lzma;
    } cases[] = {
        {"random bytes, no LZMA", random, false, "raw", 3, true, false},
        {"random bytes: LZMA files too large to be kept", random, true, "raw", 3, true, false},
        {"text: every piece sent as its LZMA file", text, true, "raw", 3, false, true},
        {"text and random bytes", mixed, true, "ubi", 3, true, true},
        {"a small image into an ext4 partition", random.substr(0, 3000), false, "ext4", 1, true, false},
        {"a sparse image", sparse_image(), true, "raw", 1, true, false},
        {"an empty image: one piece of no blocks", std::string(), true, "raw", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Firmware f;
        f.config.doc["firmwareGenerator"]["use-lzma-compression"] = c.lzma;
        f.partition("system", c.format);
        f.add(R"({"command": "flash", "group": "1", "image": "system.img", "partition": "system", "weight": 5})",
              c.image);
        f.add(R"({"command": "erase", "group": "1", "partition": "env", "weight": 5})");
        ASSERT_TRUE(f.write()) << f.output;
        FirmwareExpectation expected = f.expectation();
        // Partitions that are not raw are expected to be listed in the stream's preamble.
        if (std::string(c.format) != "raw")
            expected.preamble_partitions.insert("system");
        // expect_firmware rebuilds the image from its pieces and counts them. Every piece is
        // either sparse or an LZMA file.
        FirmwarePieceCount count = expect_firmware(read_firmware(f.path()), expected);
        EXPECT_GE(count.sparse + count.lzma, c.min_pieces);
        EXPECT_EQ(count.sparse > 0, c.some_sparse);
        EXPECT_EQ(count.lzma > 0, c.some_lzma);
    }
}

// Raw images whose length is no whole number of 4 KiB blocks, in pieces of
// 256 KiB: the partition gets the image and zeros to its last block, nothing
// else.
TEST(FirmwareStream, OddSizedRawImagesArePaddedAtTheirEndAlone)
{
    const std::string random = random_bytes(600001, 11);
    // 8 KiB of random bytes, three zero blocks, then 300007 more random bytes: whole zero blocks
    // inside an image whose end is no block boundary.
    const std::string holes = random.substr(0, 8192) + std::string(3 * 4096, '\0') + random.substr(0, 300007);
    const struct {
        size_t size;
        const std::string& bytes;
        bool lzma;
        size_t min_pieces;
    } cases[] = {
        {1, random, false, 1},           {4095, random, false, 1},        {4097, random, false, 1},
        {262145, random, false, 2},      {262145 + 7, random, false, 2},  {600001, random, false, 3},
        {holes.size(), holes, false, 2}, {262145 + 7, text_bytes(600001), true, 1},
    };
    for (const auto& c : cases) {
        // Every case slices its own bytes, so one random source serves all the sizes.
        std::string image = c.bytes.substr(0, c.size);
        SCOPED_TRACE(std::to_string(image.size()) + (c.lzma ? " bytes with LZMA" : " bytes"));
        Firmware f;
        // A 256 KiB flash limit makes 262145 bytes need two pieces. The expectation below is
        // lowered to match.
        f.config.doc["firmwareGenerator"]["flash-max-download-size"] = "256KiB";
        f.config.doc["firmwareGenerator"]["use-lzma-compression"] = c.lzma;
        f.partition("system", "raw");
        f.add(R"({"command": "flash", "group": "1", "image": "system.img", "partition": "system", "weight": 5})",
              image);
        ASSERT_TRUE(f.write()) << f.output;
        FirmwareExpectation expected = f.expectation();
        expected.flash_limit = 256 * 1024;
        Json::Value stream = read_firmware(f.path());
        FirmwarePieceCount count = expect_firmware(stream, expected);
        EXPECT_GE(count.sparse + count.lzma, c.min_pieces);
        // Zeros up to the next 4096 boundary: 4097 bytes gets 4095 zeros to make 8192, while a
        // whole multiple gets (4096 - 0) % 4096 = 0.
        std::string padded = image + std::string((4096 - image.size() % 4096) % 4096, '\0');
        EXPECT_EQ(stream["partitions"]["system"]["length"].asUInt64(), padded.size());
        EXPECT_EQ(stream["partitions"]["system"]["sha256"].asString(), sha256_hex(padded));
    }
}

TEST(FirmwareStream, AStreamThatCannotBeMadeFailsAndLeavesTheOutputAsItWas)
{
    struct {
        const char* what;
        std::function<void(Firmware&)> change;
        std::vector<std::string> named;  // what a line of the step names
    } cases[] = {
        {"an image larger than its download limit",
         [](Firmware& f) { f.add(R"({"command": "call", "image": "big.bin"})", random_bytes(256 * 1024 + 1, 1)); },
         {"big.bin"}},
        {"no call limit: a call of any bytes is too large",
         [](Firmware& f) {
             // With no call limit at all, even a one-byte call image is over it.
             f.config.doc["firmwareGenerator"].removeMember("call-max-download-size");
             f.add(R"({"command": "call", "image": "one.bin"})", std::string("1"));
         },
         {}},
        {"a generator the stream has no magic for",
         [](Firmware& f) { f.config.doc["firmwareGenerator"]["name"] = "other"; },
         {"other"}},
        {"a command of no known kind", [](Firmware& f) { f.add(R"({"command": "frobnicate"})"); },
         {"frobnicate"}},
        {"a sparse image that does not read",
         [](Firmware& f) {
             // The sparse header is 28 bytes and the first chunk header is 12, so cutting at 5000
             // bytes ends inside the first raw chunk's 12288 bytes of body.
             f.add(R"({"command": "flash", "image": "bad.img", "partition": "system"})",
                   sparse_image().substr(0, 5000));
         },
         {"bad.img"}},
        {"a flash limit too small for any piece",
         [](Firmware& f) {
             // 1 KiB is below a single 4096-byte block, so no piece of the image fits.
             f.config.doc["firmwareGenerator"]["flash-max-download-size"] = "1KiB";
             f.add(R"({"command": "flash", "image": "s.img", "partition": "system"})", random_bytes(9000, 3));
         },
         {"s.img"}},
        {"a limit the device's 32 bits cannot hold",
         [](Firmware& f) { f.config.doc["firmwareGenerator"]["flash-max-download-size"] = "4GiB"; },
         {"flash-max-download-size", "4GiB"}},
        {"an image command without its image",
         [](Firmware& f) { f.add(R"({"command": "partition", "image": "partition.bin"})"); },
         {"partition.bin"}},
        {"a progress value that is no number",
         [](Firmware& f) { f.add(R"({"command": "progress", "name": "weight", "value": "many"})"); },
         {"many"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Firmware f;
        f.add(R"({"command": "require", "group": "0", "name": "product", "value": "X"})");
        c.change(f);
        // The old stream is written after the change and before the write, so a failed write must
        // leave this exact text in place.
        f.tree.write("out/firmware.bin", "the previous stream");
        EXPECT_FALSE(f.write());
        EXPECT_TRUE(c.named.empty() || a_line_names(f.output, c.named)) << f.output;
        EXPECT_EQ(read_file_bytes(f.path()), "the previous stream");
        // Only firmware.bin remains in out/: the failed write leaves no other file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(f.tree.path("out")), fs::directory_iterator()), 1);
    }
}

TEST(FirmwareStream, AnLzmaFileReplacesItsPieceAtEightyPercentAtMost)
{
    const struct {
        uint64_t piece, compressed;
        bool kept;
    } cases[] = {
        {1000, 800, true},
        {1000, 801, false},
        {999, 799, true},  // 799.2: the integer part
        {999, 800, false},
        {0, 0, true},
        {UINT64_MAX, UINT64_MAX / 100 * 80, true},  // no overflow of size times 80
        {UINT64_MAX, UINT64_MAX / 2 + 1, true},
        {UINT64_MAX, UINT64_MAX / 10 * 9, false},
    };
    // The piece is kept when compressed bytes are no more than 80% of it, with the fraction
    // dropped: 999 gives 799.2, so 799 passes and 800 fails. At UINT64_MAX the comparison must
    // hold without the product overflowing.
    for (const auto& c : cases)
        EXPECT_EQ(release_firmware_keeps_lzma(c.piece, c.compressed), c.kept) << c.piece << " " << c.compressed;
}

}  // namespace
