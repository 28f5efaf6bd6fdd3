// The partition table reader and writer: against tables built in Python, and
// through each other.
#include "formats/partition_table.h"
#include "unit/download/package_fixture.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

// Reports a failed read but still returns whatever the reader left in the table, so later checks
// fail instead of the test stopping here.
PartitionTable read_ok(const std::vector<uint8_t>& bytes)
{
    PartitionTable table;
    std::string error;
    EXPECT_TRUE(partition_table_read(bytes.data(), bytes.size(), table, error)) << error;
    return table;
}

std::vector<uint8_t> write_ok(const PartitionTable& table)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(partition_table_write(table, bytes));
    return bytes;
}

// Fields go in PartitionEntry's order: name, type, start, size, vstart, vsize, depth; vstart and
// vsize default to unset.
PartitionEntry entry(const std::string& name, const std::string& type, uint64_t start, uint64_t size,
                     uint64_t depth, uint64_t vstart = PARTITION_VALUE_UNSET, uint64_t vsize = PARTITION_VALUE_UNSET)
{
    return {name, type, start, size, vstart, vsize, depth};
}

// recipe is JSON for make_table; error_fragment must appear somewhere in the reader's error.
struct BadTable {
    const char* what;
    const char* recipe;
    const char* error_fragment;
};

TEST(PartitionTableRead, RefusesTablesThatDoNotHoldTogether)
{
    // The BTPA limit of 32 holds whatever the length; a BTPA table needs 2188 bytes and a BTPB
    // table 16 plus 88 per entry, so two entries need 192; a count of 4294967295 times 88 would
    // wrap a 32-bit length and must still be refused.
    const BadTable cases[] = {
        {"BTPA count 33", R"({"layout": "BTPA", "count": 33})", "at most 32"},
        {"BTPA count 33 in 4 KiB, room for 33 by the BTPB rule", R"({"layout": "BTPA", "count": 33, "length": 4096})",
         "at most 32"},
        {"BTPA one byte short", R"({"layout": "BTPA", "length": 2187})", "2187 bytes"},
        {"BTPB one byte short of its count",
         R"({"layout": "BTPB", "entries": [{"name": "a"}, {"name": "b"}], "length": 191})", "cannot hold"},
        {"BTPB count that would overflow", R"({"layout": "BTPB", "count": 4294967295})", "cannot hold"},
        {"BTPB shorter than its header", R"({"layout": "BTPB", "length": 15})", "header"},
        {"unknown magic", R"({"layout": "BTPA", "magic": 1414743362})", "magic"},
        {"no magic at all", R"({"layout": "BTPB", "length": 3})", "no magic"},
    };
    for (const BadTable& c : cases) {
        std::vector<uint8_t> bytes = make_table(json_of(c.recipe));
        PartitionTable table;
        std::string error;
        // Each case must fail, with an error that names its reason.
        EXPECT_FALSE(partition_table_read(bytes.data(), bytes.size(), table, error)) << c.what;
        EXPECT_NE(error.find(c.error_fragment), std::string::npos) << c.what << ": " << error;
    }
}

// Packages in use may carry a table whose CRC-32 is wrong: it reads, and the
// reader keeps both values for the log line.
TEST(PartitionTableRead, WrongCrcStillReads)
{
    for (const char* layout : {"BTPA", "BTPB"}) {
        SCOPED_TRACE(layout);
        Json::Value recipe = json_of(R"({"entries": [{"name": "all", "type": "part", "size": 4096},
                                                    {"name": "boot", "type": "raw", "depth": 1}]})");
        recipe["layout"] = layout;
        PartitionTable good = read_ok(make_table(recipe));
        EXPECT_EQ(good.stored_crc, good.computed_crc);
        // The recipe's "bad" CRC is the right one with its low bit flipped, as the next check
        // shows; the entries and computed CRC must not depend on it.
        recipe["crc"] = "bad";
        PartitionTable bad = read_ok(make_table(recipe));
        EXPECT_EQ(bad.stored_crc, good.stored_crc ^ 1);
        EXPECT_EQ(bad.computed_crc, good.computed_crc);
        EXPECT_EQ(bad.entries, good.entries);
    }
}

TEST(PartitionTableRead, FieldsWithoutTerminatorStayInsideTheirField)
{
    // The first name fills all 32 bytes of its field and its type all 16, with no NUL in either;
    // the reader must stop at each field's end, so start still reads as 1.
    std::vector<uint8_t> bytes = make_table(json_of(R"({"layout": "BTPA", "entries": [
        {"name": "abcdefghijklmnopqrstuvwxyz012345", "type": "0123456789abcdef", "start": 1},
        {"name": "nand", "type": "flash\u00000"}]})"));
    PartitionTable table = read_ok(bytes);
    EXPECT_EQ(table.entries[0].name, "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(table.entries[0].type, "0123456789abcdef");
    EXPECT_EQ(table.entries[0].start, 1u);
    // A type keeps the bytes after its NUL: "flash", NUL and "0" read back as seven bytes.
    EXPECT_EQ(table.entries[1].type, std::string("flash\0" "0", 7));
}

TEST(PartitionTableWrite, ReproducesTablesWrittenByAnIndependentWriter)
{
    const char* recipes[] = {
        R"({"layout": "BTPA", "entries": [{"name": "all", "type": "part", "size": 65536, "vstart": -1,
            "vsize": -1}, {"name": "nand", "type": "flash\u00001", "start": 4, "size": 8, "depth": 1}]})",
        R"({"layout": "BTPB", "entries": [{"name": "all", "type": "part", "size": 8589934592, "vstart": -1,
            "vsize": -1, "depth": -1}, {"name": "x", "type": "area", "start": 3, "depth": 2}]})",
    };
    for (const char* recipe : recipes) {
        // Built by the independent writer; reading it and writing it again must give the same
        // bytes.
        std::vector<uint8_t> expected = make_table(json_of(recipe));
        std::vector<uint8_t> written;
        ASSERT_TRUE(partition_table_write(read_ok(expected), written));
        EXPECT_EQ(written, expected) << recipe;
    }
}

TEST(PartitionTableWrite, CutsLongNamesAndRefusesAFullBtpa)
{
    PartitionTable table;
    table.layout = PartitionLayout::BTPA;
    // A 40-byte name comes back as its first 31 bytes, one short of its 32-byte field.
    table.entries.push_back({std::string(40, 'n'), "part", 0, 0, 0, 0, 0});
    std::vector<uint8_t> written;
    ASSERT_TRUE(partition_table_write(table, written));
    EXPECT_EQ(read_ok(written).entries[0].name, std::string(31, 'n'));

    // 33 entries pass the BTPA limit of 32 and are refused, while BTPB, whose length follows its
    // count, takes them.
    table.entries.resize(33);
    EXPECT_FALSE(partition_table_write(table, written));
    table.layout = PartitionLayout::BTPB;
    ASSERT_TRUE(partition_table_write(table, written));
    EXPECT_EQ(read_ok(written).entries.size(), 33u);
}

struct RoundTrip {
    const char* what;
    PartitionLayout layout;
    std::vector<PartitionEntry> entries;
    size_t size;
};

// What the writer makes reads back as it was given, with a CRC that holds,
// also with bytes after the table; and the reader's table writes the same
// bytes again.
TEST(PartitionTableRoundTrip, WrittenTablesReadBackAsTheyWereGiven)
{
    // Fills all 32 BTPA slots; the last holds a 31-byte name, a 15-byte type and values near the
    // top of 32 bits.
    std::vector<PartitionEntry> full(32, entry("p", "raw", 0x1000, 0x1000, 1));
    full[0] = entry("all", "group", 0, 0xFFFFFFFE, 0);
    full[31] = entry(std::string(31, 'z'), std::string(15, 't'), 0xFFFFFFFE, 1, 0xFFFFFFFE, 0, 0);
    // An empty BTPA still takes all 2188 bytes, as its slots are fixed; BTPB is its 16-byte header
    // plus 88 bytes per entry, so two entries make 192.
    const RoundTrip cases[] = {
        {"empty BTPA", PartitionLayout::BTPA, {}, 2188},
        {"empty BTPB", PartitionLayout::BTPB, {}, 16},
        {"a full BTPA", PartitionLayout::BTPA, full, 2188},
        {"flash ids and areas", PartitionLayout::BTPA,
         {entry("all", "group", 0, 0x1000000, 0), entry("nor0", std::string("flash\0" "12", 8), 0, 0x1000000, 1, 0x80000000),
          entry("emmc", "area", 0x400, 0x2000, 2, 0x10, 0x2000)},
         2188},
        {"BTPB with 64-bit values and a byte of depth", PartitionLayout::BTPB,
         {entry("all", "group", 0, uint64_t{1} << 40, 0), entry("big", "cust", uint64_t{1} << 33, 0xFFFFFFFF, 254,
                                                                  0xFFFFFFFFFFFFFFFE, uint64_t{1} << 33)},
         16 + 2 * 88},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        PartitionTable table;
        table.layout = c.layout;
        table.entries = c.entries;
        std::vector<uint8_t> bytes = write_ok(table);
        EXPECT_EQ(bytes.size(), c.size);
        PartitionTable read = read_ok(bytes);
        EXPECT_EQ(read.layout, c.layout);
        EXPECT_EQ(read.entries, c.entries);
        EXPECT_EQ(read.stored_crc, read.computed_crc);
        // The reader's table carries everything the writer needs to give back the same bytes.
        EXPECT_EQ(write_ok(read), bytes);
        // 100 bytes after the table must be ignored: the read gives the same table, CRCs included.
        bytes.resize(bytes.size() + 100, 0xA5);
        EXPECT_EQ(read_ok(bytes), read);
    }
}

// The frame that the table's editors use: the count and length the reader
// finds, and a seal that stores a count and a CRC that the reader accepts.
TEST(PartitionTableFrame, SealedTablesReadBack)
{
    for (PartitionLayout layout : {PartitionLayout::BTPA, PartitionLayout::BTPB}) {
        SCOPED_TRACE(layout == PartitionLayout::BTPA ? "BTPA" : "BTPB");
        PartitionTable table;
        table.layout = layout;
        table.entries = {entry("all", "group", 0, 0x100000, 0), entry("boot", "cust", 0x1000, 0x2000, 1),
                         entry("data", "raw", 0x3000, 0x1000, 1)};
        std::vector<uint8_t> bytes = write_ok(table);
        PartitionTableFrame frame;
        std::string error;
        ASSERT_TRUE(partition_table_frame(bytes.data(), bytes.size(), frame, error)) << error;
        EXPECT_EQ(frame.layout, layout);
        EXPECT_EQ(frame.count, 3u);
        // The length follows from layout and count: 2188 for BTPA whatever the count, 16 + 3 * 88
        // = 280 for this BTPB table.
        EXPECT_EQ(partition_table_length(frame), bytes.size());
        // Dropping the count to 2 and sealing stores the new count and a fresh CRC, after which
        // the reader finds only the first two entries.
        frame.count = 2;
        partition_table_seal(bytes.data(), frame);
        PartitionTable read = read_ok(bytes);
        EXPECT_EQ(read.stored_crc, read.computed_crc);
        table.entries.pop_back();
        EXPECT_EQ(read.entries, table.entries);
    }
}

}  // namespace
