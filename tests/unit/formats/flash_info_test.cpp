// The flash information image: its fields at their offsets, round trips, and
// the images its reader refuses.
#include "formats/flash_info.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a little-endian number of `width` bytes, taking the highest byte first into the
// accumulator.
uint64_t le(const Bytes& b, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i)
        value = value << 8 | b[at + i - 1];
    return value;
}

// Keeps every byte, NULs included, so padding can be compared.
std::string text(const Bytes& b, size_t at, size_t width)
{
    return std::string(reinterpret_cast<const char*>(&b[at]), width);
}

// The second device has a 16-bit first value of 0xC2, and the first device repeats the chip.
FlashInfoBlock nor_flash()
{
    FlashInfoBlock block;
    block.chip = {0x20, 0xBA18, "N25Q128"};
    block.type = "NOR";
    block.geometry = {1, 4096, 256, 4096, 65536};
    block.pin_setup = 0x41;
    block.flash_size = 16u << 20;
    block.erased_value = 0xFF;
    block.port = 1;
    block.combined_size_mib = 16;
    block.devices = {block.chip, {0xC2, 0x2018, "MX25L128"}};
    return block;
}

FlashInfo read_ok(const Bytes& bytes)
{
    FlashInfo info;
    std::string error;
    EXPECT_TRUE(flash_info_read(bytes.data(), bytes.size(), info, error)) << error;
    return info;
}

TEST(FlashInfoWrite, OneFlashHoldsItsFieldsAtTheirOffsets)
{
    Bytes b = flash_info_write({{nor_flash()}});
    // A 144-byte header plus two 72-byte device entries.
    ASSERT_EQ(b.size(), 144u + 2 * 72);
    EXPECT_EQ(text(b, 0, 4), "FNIF");
    EXPECT_EQ(le(b, 4, 2), 0x20u);
    EXPECT_EQ(le(b, 6, 2), 0xBA18u);
    // The name field is 64 bytes from offset 8, padded with NUL.
    EXPECT_EQ(text(b, 8, 8), std::string("N25Q128\0", 8));
    EXPECT_EQ(text(b, 72, 4), std::string("NOR\0", 4));
    const uint64_t geometry[] = {1, 4096, 256, 4096, 65536};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(le(b, 104 + 4 * i, 4), geometry[i]) << i;
    // Bytes 124–126 are zero, and pin_setup sits alone in byte 127.
    EXPECT_EQ(le(b, 124, 3), 0u);
    EXPECT_EQ(b[127], 0x41);
    EXPECT_EQ(le(b, 128, 8), 16u << 20);
    EXPECT_EQ(b[136], 0xFF);
    EXPECT_EQ(b[137], 0);  // no block follows
    EXPECT_EQ(b[138], 1);
    EXPECT_EQ(b[139], 16);
    EXPECT_EQ(le(b, 140, 4), 2u);
    EXPECT_EQ(le(b, 144, 2), 0x20u);
    // Each device entry holds two 16-bit values at +0 and +2, four zero bytes at +4, and the name
    // from +8.
    EXPECT_EQ(le(b, 144 + 72 + 2, 2), 0x2018u);
    EXPECT_EQ(le(b, 144 + 72 + 4, 4), 0u);
    EXPECT_EQ(text(b, 144 + 72 + 8, 9), std::string("MX25L128\0", 9));
}

// Every flash but the last says that another block follows.
TEST(FlashInfoWrite, BlocksFollowEachOtherWithTheirMoreFlag)
{
    FlashInfoBlock nand = nor_flash();
    nand.devices.resize(1);
    Bytes b = flash_info_write({{nor_flash(), nand, nor_flash()}});
    // 3 × 144 + (2 + 1 + 2) × 72 = 792. The second block starts at 144 + 2 × 72 = 288 and the
    // third at 288 + 144 + 72 = 504.
    ASSERT_EQ(b.size(), 3 * 144u + 5 * 72);
    EXPECT_EQ(b[137], 1);
    EXPECT_EQ(text(b, 288, 4), "FNIF");
    EXPECT_EQ(b[288 + 137], 1);
    EXPECT_EQ(text(b, 288 + 216, 4), "FNIF");
    EXPECT_EQ(b[288 + 216 + 137], 0);
}

TEST(FlashInfoRoundTrip, WrittenImagesReadBackAsTheyWereGiven)
{
    FlashInfoBlock full = nor_flash();
    // A 64-byte name fills the field with no NUL and still reads back whole.
    full.chip = {0xFFFF, 0, std::string(64, 'c')};  // the header's own chip, its name without a NUL
    full.type = std::string(32, 't');
    full.geometry = {0xFFFFFFFF, 0, 7, 8, 9};
    full.flash_size = UINT64_MAX;
    full.port = FINF_PORT_LAST;
    FlashInfoBlock bare;
    const std::vector<std::vector<FlashInfoBlock>> cases = {
        {}, {nor_flash()}, {full, bare, nor_flash()}};
    for (const auto& flashes : cases) {
        SCOPED_TRACE(flashes.size());
        FlashInfo info{flashes};
        Bytes bytes = flash_info_write(info);
        FlashInfo read = read_ok(bytes);
        EXPECT_EQ(read, info);
        EXPECT_EQ(flash_info_write(read), bytes);
    }
}

TEST(FlashInfoWrite, CutsNamesAndTypeToTheirFields)
{
    FlashInfoBlock block = nor_flash();
    block.chip.name = std::string(70, 'h');
    block.type = std::string(40, 't');
    // Names are cut to 64 bytes and the type to 32 bytes.
    block.devices = {{1, 2, std::string(65, 'd')}};
    FlashInfo read = read_ok(flash_info_write({{block}}));
    EXPECT_EQ(read.flashes[0].chip.name, std::string(64, 'h'));
    EXPECT_EQ(read.flashes[0].type, std::string(32, 't'));
    EXPECT_EQ(read.flashes[0].devices[0].name, std::string(64, 'd'));
}

struct BadImage {
    const char* what;
    Bytes bytes;
    const char* error;
};

TEST(FlashInfoRead, RefusesImagesThatDoNotHoldTogether)
{
    Bytes one = flash_info_write({{nor_flash()}});
    Bytes two = flash_info_write({{nor_flash(), nor_flash()}});
    auto changed = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    // One byte short of the 144-byte header.
    Bytes short_header(one.begin(), one.begin() + 143);
    // 287 bytes leave only 71 of the 72 bytes that the second device needs.
    Bytes short_devices(one.begin(), one.end() - 1);
    Bytes trailing = one;
    trailing.push_back(0);
    // Setting "more" on the only block makes the reader look for a block at 288, where nothing is
    // left.
    Bytes no_next = changed(one, 137, 1);
    // 'X','N','I','F' read little-endian gives 0x46494e58. Setting byte 143 to 0x80 turns the
    // count of 2 into 0x80000002, which is 2147483650.
    const BadImage cases[] = {
        {"shorter than a header", short_header, "finf block 0 has 143 bytes, shorter than its header"},
        {"wrong magic", changed(one, 0, 'X'), "finf block 0 has magic 0x46494e58, not \"FNIF\""},
        {"a second block with a wrong magic", changed(two, 288, 'X'), "finf block 1 has magic"},
        {"more neither 0 nor 1", changed(one, 137, 2), "finf block 0 has \"more\" 2, not 0 or 1"},
        {"unknown port code", changed(one, 138, 7), "finf block 0 has port code 7, at most 6"},
        {"devices past the end", short_devices, "finf block 0 of 287 bytes cannot hold 2 devices"},
        {"device count far past the end", changed(one, 143, 0x80), "cannot hold 2147483650 devices"},
        {"a block announced that is not there", no_next, "finf block 1 has 0 bytes, shorter than its header"},
        {"bytes after the last block", trailing, "finf image of 289 bytes has 1 bytes after its last block"},
    };
    for (const BadImage& c : cases) {
        FlashInfo info;
        std::string error;
        EXPECT_FALSE(flash_info_read(c.bytes.data(), c.bytes.size(), info, error)) << c.what;
        // The expected text only needs to appear somewhere in the error, so some cases give only
        // part of the message.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
