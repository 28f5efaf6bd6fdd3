// The partition table reader and writer against tables built in Python.
#include "download/partition_table.h"
#include "unit/download/package_fixture.h"

#include <gtest/gtest.h>

namespace {

// Fails the current test, but goes on, when the bytes do not read, and returns the table either
// way.
PartitionTable read_ok(const std::vector<uint8_t>& bytes)
{
    PartitionTable table;
    std::string error;
    EXPECT_TRUE(partition_table_read(bytes.data(), bytes.size(), table, error)) << error;
    return table;
}

// One refused table. The label names the case in messages, the recipe drives make_table, and
// error_fragment must appear somewhere in the reader's error text.
struct BadTable {
    const char* what;
    const char* recipe;
    const char* error_fragment;
};

TEST(PartitionTableRead, RefusesTablesThatDoNotHoldTogether)
{
    // Count 33 is one over BTPA's limit of 32, and 2187 is one byte below the 2188 an empty BTPA
    // needs. The BTPB recipe with two entries but only 191 bytes is one byte short of what its
    // count asks for. A count of 4294967295 must be refused as too large to hold rather than left
    // to overflow a size calculation. A length of 15 cuts into the 16-byte BTPB header, and three
    // bytes leave no room for any magic, which gives a different message from an unknown magic.
    const BadTable cases[] = {
        {"BTPA count 33", R"({"layout": "BTPA", "count": 33})", "at most 32"},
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
        // Each case must be refused. The fragment check prints the real error, so a wording change
        // shows up clearly.
        EXPECT_FALSE(partition_table_read(bytes.data(), bytes.size(), table, error)) << c.what;
        EXPECT_NE(error.find(c.error_fragment), std::string::npos) << c.what << ": " << error;
    }
}

// Packages in use may carry a table whose CRC-32 is wrong: it reads, and the
// reader keeps both values for the log line.
TEST(PartitionTableRead, WrongCrcStillReads)
{
    // Both layouts carry a CRC-32, so each one runs through the same steps.
    for (const char* layout : {"BTPA", "BTPB"}) {
        SCOPED_TRACE(layout);
        Json::Value recipe = json_of(R"({"entries": [{"name": "all", "type": "part", "size": 4096},
                                                    {"name": "boot", "type": "raw", "depth": 1}]})");
        recipe["layout"] = layout;
        PartitionTable good = read_ok(make_table(recipe));
        // A table built without a "crc" override stores the CRC the reader computes itself.
        EXPECT_EQ(good.stored_crc, good.computed_crc);
        recipe["crc"] = "bad";
        PartitionTable bad = read_ok(make_table(recipe));
        EXPECT_EQ(bad.stored_crc, good.stored_crc ^ 1);
        EXPECT_EQ(bad.computed_crc, good.computed_crc);
        // The mismatch affects only the two CRC values; the entries convert to the same JSON as
        // the good table's.
        EXPECT_EQ(partition_table_to_json(bad), partition_table_to_json(good));
    }
}

TEST(PartitionTableRead, EmptyTablesReadAsEmptyArrays)
{
    for (const char* recipe : {R"({"layout": "BTPA"})", R"({"layout": "BTPB"})"}) {
        std::vector<uint8_t> bytes = make_table(json_of(recipe));
        // Beyond holding no entries, an empty BTPA keeps its full 2188 bytes, while an empty BTPB
        // is only its 16-byte header.
        EXPECT_EQ(bytes.size(), std::string(recipe).find("BTPA") != std::string::npos ? 2188u : 16u);
        Json::Value json = partition_table_to_json(read_ok(bytes));
        EXPECT_TRUE(json.isArray()) << recipe;
        EXPECT_EQ(json.size(), 0u) << recipe;
    }
}

TEST(PartitionTableRead, BtpaFieldsWithUnsetValuesAndFlashIds)
{
    std::vector<uint8_t> bytes = make_table(json_of(R"({"layout": "BTPA", "entries": [
        {"name": "all", "type": "part", "start": 0, "size": 4096, "vstart": -1, "vsize": 4294967294, "depth": 0},
        {"name": "nand", "type": "flash\u00000", "start": 16, "size": -1, "vstart": 7, "vsize": 8, "depth": 1}]})"));
    Json::Value json = partition_table_to_json(read_ok(bytes));
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["name"].asString(), "all");
    EXPECT_EQ(json[0]["type"].asString(), "part");
    EXPECT_EQ(json[0]["size"].asInt64(), 4096);
    EXPECT_EQ(json[0]["vstart"].asInt64(), -1);
    EXPECT_EQ(json[0]["vsize"].asInt64(), 4294967294);
    EXPECT_EQ(json[1]["type"].asString(), "flash");
    EXPECT_EQ(json[1]["start"].asInt64(), 16);
    EXPECT_EQ(json[1]["size"].asInt64(), -1);
    EXPECT_EQ(json[1]["depth"].asInt64(), 1);
    // The stored type keeps all seven bytes, NUL and "0" included, even though the JSON shows
    // "flash". The literal is split so that \0 and the following 0 do not merge into a single
    // octal escape, which would leave one NUL instead of NUL then '0'.
    EXPECT_EQ(read_ok(bytes).entries[1].type, std::string("flash\0" "0", 7));
}

TEST(PartitionTableRead, BtpbSixtyFourBitFieldsAndByteDepth)
{
    std::vector<uint8_t> bytes = make_table(json_of(R"({"layout": "BTPB", "entries": [
        {"name": "big", "type": "cust", "start": 8589934592, "size": 4294967295,
         "vstart": -1, "vsize": 18446744073709551614, "depth": -1}]})"));
    Json::Value info = partition_table_to_json(read_ok(bytes))[0];
    EXPECT_EQ(info["start"].asInt64(), 8589934592);
    EXPECT_EQ(info["size"].asInt64(), 4294967295);
    EXPECT_EQ(info["vstart"].asInt64(), -1);
    EXPECT_EQ(info["vsize"].asUInt64(), 18446744073709551614ull);
    EXPECT_EQ(info["depth"].asInt64(), -1);
}

TEST(PartitionTableRead, FieldsWithoutTerminatorStayInsideTheirField)
{
    // The name has exactly 32 characters and the type 16, with no terminator after either. The
    // test expects both back whole and start still 1, so the reader stops at each field's end
    // instead of running into the next field.
    std::vector<uint8_t> bytes = make_table(json_of(R"({"layout": "BTPA", "entries": [
        {"name": "abcdefghijklmnopqrstuvwxyz012345", "type": "0123456789abcdef", "start": 1}]})"));
    PartitionTable table = read_ok(bytes);
    EXPECT_EQ(table.entries[0].name, "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(table.entries[0].type, "0123456789abcdef");
    EXPECT_EQ(table.entries[0].start, 1u);
}

TEST(PartitionTableWrite, ReproducesTablesWrittenByAnIndependentWriter)
{
    // The recipes use -1 for unset values, a type holding a NUL, a BTPB size of 2^33, and negative
    // and nested depths.
    const char* recipes[] = {
        R"({"layout": "BTPA", "entries": [{"name": "all", "type": "part", "size": 65536, "vstart": -1,
            "vsize": -1}, {"name": "nand", "type": "flash\u00001", "start": 4, "size": 8, "depth": 1}]})",
        R"({"layout": "BTPB", "entries": [{"name": "all", "type": "part", "size": 8589934592, "vstart": -1,
            "vsize": -1, "depth": -1}, {"name": "x", "type": "area", "start": 3, "depth": 2}]})",
    };
    for (const char* recipe : recipes) {
        std::vector<uint8_t> expected = make_table(json_of(recipe));
        std::vector<uint8_t> written;
        // Reading the Python-built bytes and writing them again must give the same bytes, CRC
        // included.
        ASSERT_TRUE(partition_table_write(read_ok(expected), written));
        EXPECT_EQ(written, expected) << recipe;
    }
}

TEST(PartitionTableWrite, CutsLongNamesAndRefusesAFullBtpa)
{
    PartitionTable table;
    table.layout = PartitionLayout::BTPA;
    // The name has 40 characters, more than the field holds.
    table.entries.push_back({std::string(40, 'n'), "part", 0, 0, 0, 0, 0});
    std::vector<uint8_t> written;
    ASSERT_TRUE(partition_table_write(table, written));
    // The writer shortens the 40 characters to 31 instead of refusing the table.
    EXPECT_EQ(read_ok(written).entries[0].name, std::string(31, 'n'));

    // 33 entries are over BTPA's limit of 32, so writing fails. BTPB has no such cap and writes
    // all 33.
    table.entries.resize(33);
    EXPECT_FALSE(partition_table_write(table, written));
    table.layout = PartitionLayout::BTPB;
    ASSERT_TRUE(partition_table_write(table, written));
    EXPECT_EQ(read_ok(written).entries.size(), 33u);
}

}  // namespace
