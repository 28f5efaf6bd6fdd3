// The boot control image: the record's bytes, round trips, and the images
// its reader refuses.
#include "formats/boot_control.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The fields are priority then tries_left, packed as priority | tries_left << 4, with the first
// flag in bit 7 and the second flag in the next byte. For CURRENT that is 15 | 6 << 4 | 0x80 =
// 0xEF.
const BootSlot CURRENT{15, 6, true, false};
const BootSlot OTHER{7, 7, false, false};

BootControl a_b_record()
{
    BootControl record;
    record.slot_suffix = "_a";
    record.slot_count = 2;
    record.bootloader_sector = 8;
    record.slots = {CURRENT, OTHER, BootSlot{}, BootSlot{}};
    return record;
}

BootControl read_ok(const Bytes& bytes)
{
    BootControl record;
    std::string error;
    EXPECT_TRUE(boot_control_read(bytes.data(), bytes.size(), record, error)) << error;
    return record;
}

// Reads four bytes at `at` as a little-endian number.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(BootControlWrite, AnABRecordInItsBlock)
{
    Bytes b = boot_control_write(a_b_record());
    ASSERT_EQ(b.size(), 4096u);
    // The suffix takes bytes 0–3 and the magic bytes 4–7, followed by the version, then slot_count
    // (2) in byte 9 and bootloader_sector (8) in byte 11. From byte 12 on, each slot takes two
    // bytes: CURRENT gives 0xEF, 0 and OTHER gives 7 | 7 << 4 = 0x77, 0.
    const Bytes head = {'_', 'a', 0, 0, 'B', 'C', 'A', 'B', 1, 2, 0, 8, 0xEF, 0, 0x77, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), head);
    EXPECT_EQ(Bytes(b.begin() + 20, b.begin() + 28), Bytes(8, 0));
    // The CRC-32 of bytes 0–27 is stored little-endian at byte 28. The rest of the 4096-byte block
    // is zero.
    EXPECT_EQ(le32(b, 28), static_cast<uint32_t>(crc32(0, b.data(), 28)));
    EXPECT_EQ(Bytes(b.begin() + 32, b.end()), Bytes(4096 - 32, 0));
}

// The fields that share bytes keep to their bits.
TEST(BootControlWrite, PackedFieldsKeepToTheirBits)
{
    BootControl record;
    record.slot_count = 5;
    record.recovery_tries = 3;
    record.merge_status = 6;
    record.slots[2] = {9, 2, false, true};
    Bytes b = boot_control_write(record);
    // slot_count takes bits 0–2 and recovery_tries bits 3–5. merge_status 6 (binary 110) puts its
    // low two bits, 2, into bits 6–7 here and its high bit, 1, into byte 10.
    EXPECT_EQ(b[9], 5 | 3 << 3 | 2 << 6);
    EXPECT_EQ(b[10], 1);
    // slots[2] starts at byte 12 + 2 × 2 = 16, and its second flag sets byte 17.
    EXPECT_EQ(b[16], 9 | 2 << 4);
    EXPECT_EQ(b[17], 1);
}

TEST(BootControlRoundTrip, WrittenRecordsReadBackAsTheyWereGiven)
{
    BootControl full;
    full.slot_suffix = "_abc";
    full.slot_count = 7;
    full.recovery_tries = 7;
    full.merge_status = 7;
    full.bootloader_sector = 0xFF;
    full.slots = {BootSlot{15, 7, true, true}, CURRENT, OTHER, BootSlot{1, 0, true, false}};
    for (BootControl record : {BootControl{}, a_b_record(), full}) {
        SCOPED_TRACE(record.slot_suffix);
        Bytes bytes = boot_control_write(record);
        BootControl read = read_ok(bytes);
        EXPECT_EQ(read.stored_crc, read.computed_crc);
        // Both CRCs come only from reading, so they are copied into the expected record before the
        // comparison.
        record.stored_crc = record.computed_crc = read.computed_crc;
        EXPECT_EQ(read, record);
        // Writing the record that was read gives back the same bytes.
        EXPECT_EQ(boot_control_write(read), bytes);
    }
}

TEST(BootControlWrite, CutsTheSuffixAndEachNumberToItsField)
{
    BootControl record = a_b_record();
    record.slot_suffix = "_slot";
    record.slot_count = 9;
    record.slots[0].priority = 17;
    BootControl read = read_ok(boot_control_write(record));
    // The suffix keeps its first 4 characters. Numbers keep only their field's bits: 9 & 7 = 1 and
    // 17 & 15 = 1. tries_left stays 6, so the cut priority does not spill into its neighbour.
    EXPECT_EQ(read.slot_suffix, "_slo");
    EXPECT_EQ(read.slot_count, 1);
    EXPECT_EQ(read.slots[0].priority, 1);
    EXPECT_EQ(read.slots[0].tries_left, 6);
}

// A record whose CRC-32 does not hold still reads, with both values.
TEST(BootControlRead, WrongCrcStillReads)
{
    Bytes bytes = boot_control_write(a_b_record());
    // Flips the lowest bit of the stored CRC only; the computed CRC is unchanged.
    bytes[28] ^= 1;
    BootControl read = read_ok(bytes);
    EXPECT_EQ(read.stored_crc, read.computed_crc ^ 1);
    EXPECT_EQ(read.slots, a_b_record().slots);
}

TEST(BootControlRead, RefusesImagesThatAreNoRecord)
{
    Bytes good = boot_control_write(a_b_record());
    auto changed = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // Bytes 4–7 read as 'B','C','A','X' give the little-endian number 0x58414342 shown in the
    // message.
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes(good.begin(), good.end() - 1), "btcb image of 4095 bytes, needs 4096"},
        {Bytes(32, 0), "btcb image of 32 bytes, needs 4096"},
        {changed(7, 'X'), "btcb image has magic 0x58414342, not \"BCAB\""},
        {changed(8, 2), "btcb record of version 2, only 1 is known"},
    };
    for (const auto& [bytes, expected] : cases) {
        BootControl record;
        std::string error;
        EXPECT_FALSE(boot_control_read(bytes.data(), bytes.size(), record, error)) << expected;
        EXPECT_EQ(error, expected);
    }
}

}  // namespace
