// The package's partition table as the host reads it, from tables built in
// Python.
#include "download/partition_info.h"
#include "unit/download/package_fixture.h"

#include <gtest/gtest.h>

namespace {

// Reads the bytes with partition_table_read and then converts the table to JSON. A failed read is
// reported with the reader's error text but does not stop the test, so the conversion still runs
// on whatever the table holds.
Json::Value info_of(const std::vector<uint8_t>& bytes)
{
    PartitionTable table;
    std::string error;
    EXPECT_TRUE(partition_table_read(bytes.data(), bytes.size(), table, error)) << error;
    return partition_table_to_json(table);
}

TEST(PartitionInfo, EmptyTablesReadAsEmptyArrays)
{
    for (const char* recipe : {R"({"layout": "BTPA"})", R"({"layout": "BTPB"})"}) {
        std::vector<uint8_t> bytes = make_table(json_of(recipe));
        // The expected length depends on whether the recipe names BTPA. An empty BTPA table is
        // still 2188 bytes, while an empty BTPB table is 16 bytes.
        EXPECT_EQ(bytes.size(), std::string(recipe).find("BTPA") != std::string::npos ? 2188u : 16u);
        Json::Value json = info_of(bytes);
        EXPECT_TRUE(json.isArray()) << recipe;
        EXPECT_EQ(json.size(), 0u) << recipe;
    }
}

TEST(PartitionInfo, BtpaFieldsWithUnsetValuesAndFlashIds)
{
    // The first entry puts -1 and 4294967294 into 32-bit fields. The second entry's type holds a
    // NUL followed by "0", which checks how the JSON shows a type that has bytes after its
    // terminator.
    std::vector<uint8_t> bytes = make_table(json_of(R"({"layout": "BTPA", "entries": [
        {"name": "all", "type": "part", "start": 0, "size": 4096, "vstart": -1, "vsize": 4294967294, "depth": 0},
        {"name": "nand", "type": "flash\u00000", "start": 16, "size": -1, "vstart": 7, "vsize": 8, "depth": 1}]})"));
    Json::Value json = info_of(bytes);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0]["name"].asString(), "all");
    EXPECT_EQ(json[0]["type"].asString(), "part");
    EXPECT_EQ(json[0]["size"].asInt64(), 4096);
    // Writing -1 reads back as -1, yet 4294967294 (one below 32-bit all-ones) stays a positive
    // number, so only the exact all-ones value comes out as -1.
    EXPECT_EQ(json[0]["vstart"].asInt64(), -1);
    EXPECT_EQ(json[0]["vsize"].asInt64(), 4294967294);
    // The type is cut at its NUL, so the "0" after it never reaches the JSON.
    EXPECT_EQ(json[1]["type"].asString(), "flash");
    EXPECT_EQ(json[1]["start"].asInt64(), 16);
    EXPECT_EQ(json[1]["size"].asInt64(), -1);
    EXPECT_EQ(json[1]["depth"].asInt64(), 1);
}

TEST(PartitionInfo, BtpbSixtyFourBitFieldsAndByteDepth)
{
    // Start is 2^33, which needs more than 32 bits. Size is 32-bit all-ones, vsize is 2^64 - 2,
    // and depth is -1 stored in one byte.
    std::vector<uint8_t> bytes = make_table(json_of(R"({"layout": "BTPB", "entries": [
        {"name": "big", "type": "cust", "start": 8589934592, "size": 4294967295,
         "vstart": -1, "vsize": 18446744073709551614, "depth": -1}]})"));
    Json::Value info = info_of(bytes)[0];
    EXPECT_EQ(info["start"].asInt64(), 8589934592);
    // The fields are 64-bit here, so 4294967295 is an ordinary size and is not turned into -1 as
    // it would be in a 32-bit field.
    EXPECT_EQ(info["size"].asInt64(), 4294967295);
    EXPECT_EQ(info["vstart"].asInt64(), -1);
    // 2^64 - 2 does not fit in Int64, so it is read back through asUInt64.
    EXPECT_EQ(info["vsize"].asUInt64(), 18446744073709551614ull);
    EXPECT_EQ(info["depth"].asInt64(), -1);
}

}  // namespace
