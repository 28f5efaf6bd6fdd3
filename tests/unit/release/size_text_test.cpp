// Size texts of the configuration.
#include "release/config/json.h"
#include "release/config/size.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    const char* text;
    uint64_t size;
};

TEST(ReleaseSizeText, ReadsNumbersSuffixesAndTheAutoSize)
{
    const SizeCase cases[] = {
        {"1KiB", 1024},
        {"0x10MiB", 0x1000000},
        {"1GiB", 0x40000000},
        {"0X20", 32},
        {"4096", 4096},
        {"-1", RELEASE_ALL_ONES},
        {"-1GiB", RELEASE_ALL_ONES},
        {"12abc", 0},
        {"", 0},
        {"KiB", 0},
        {"0x", 0},
        {"1kib", 0},         // suffixes are case-sensitive
        {"1 KiB", 0},        // a blank before the suffix is left in the number
        {" 12", 12},         // leading blanks and a sign are read as strtoull does
        {"+5", 5},
        {"-2", RELEASE_ALL_ONES - 1},
        {"18446744073709551615", RELEASE_ALL_ONES},
        {"18446744073709551616", 0},  // beyond 64 bits
        {"17179869183GiB", 0xFFFFFFFFC0000000},
        {"17179869184GiB", 0},        // the suffix would shift bits out
        {"17179869185GiB", 0},
        {"0x100000000000GiB", 0},
        {"0000000000000000000000000000001", 1},   // 31 characters
        {"00000000000000000000000000000001", 0},  // 32 characters
        {"0000000000000000000000000000001KiB", 1024},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(release_parse_size_text(c.text), c.size) << '"' << c.text << '"';
}

TEST(ReleaseSizeText, JsonNumbersAreWholeBytesOrMinusOne)
{
    EXPECT_EQ(release_value_size(Json::Value(4096), "n"), 4096u);
    EXPECT_EQ(release_value_size(Json::Value(-1), "n"), RELEASE_ALL_ONES);
    EXPECT_EQ(release_value_size(Json::Value(Json::UInt64(1) << 40), "n"), uint64_t{1} << 40);
    EXPECT_EQ(release_value_size(Json::Value(8192.0), "n"), 8192u);
    EXPECT_EQ(release_value_size(Json::Value(1e19), "n"), 10000000000000000000u);
    EXPECT_EQ(release_value_size(Json::Value(), "n"), 0u);
    for (const Json::Value& refused : {Json::Value(1.5), Json::Value(-2), Json::Value(-1.5), Json::Value(1e20)})
        EXPECT_THROW(release_value_size(refused, "n"), ReleaseError) << refused;
    EXPECT_THROW(release_value_size(Json::Value(true), "n"), ReleaseError);
    EXPECT_THROW(release_value_size(Json::Value(Json::objectValue), "n"), ReleaseError);
}

}  // namespace
