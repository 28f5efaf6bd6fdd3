// Size texts of the configuration.
#include "release/config/json.h"
#include "release/config/size.h"
#include "support/line_names.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    const char* text;
    uint64_t size;
    // Whether release_read_size_text accepts the text. Unreadable texts read as 0 from both
    // functions.
    bool readable = true;
};

TEST(ReleaseSizeText, ReadsNumbersSuffixesAndTheAutoSize)
{
    // "-1" with or without a suffix is the all-ones auto size, while "-2" wraps as strtoull does
    // to all ones minus 1. The empty text reads as 0 and counts as readable. 17179869183 GiB is
    // (2^34 - 1) * 2^30 = 0xFFFFFFFFC0000000; one more would be 2^64, so it is refused. The
    // 31-character limit counts the digits only, so the 34-character text ending in KiB is read.
    const SizeCase cases[] = {
        {"1KiB", 1024},
        {"0x10MiB", 0x1000000},
        {"1GiB", 0x40000000},
        {"0X20", 32},
        {"4096", 4096},
        {"-1", RELEASE_ALL_ONES},
        {"-1GiB", RELEASE_ALL_ONES},
        {"12abc", 0, false},
        {"", 0},
        {"KiB", 0, false},
        {"0x", 0, false},
        {"1kib", 0, false},         // suffixes are case-sensitive
        {"1 KiB", 0, false},        // a blank before the suffix is left in the number
        {" 12", 12},         // leading blanks and a sign are read as strtoull does
        {"+5", 5},
        {"-2", RELEASE_ALL_ONES - 1},
        {"18446744073709551615", RELEASE_ALL_ONES},
        {"18446744073709551616", 0, false},  // beyond 64 bits
        {"17179869183GiB", 0xFFFFFFFFC0000000},
        {"17179869184GiB", 0, false},        // the suffix would shift bits out
        {"17179869185GiB", 0, false},
        {"0x100000000000GiB", 0, false},
        {"0000000000000000000000000000001", 1},   // 31 characters
        {"00000000000000000000000000000001", 0, false},  // 32 characters
        {"0000000000000000000000000000001KiB", 1024},
        {"99999999999T", 0, false},
        {"1e400", 0, false},
        {"1234567890123456789012345678901234567890", 0, false},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(release_parse_size_text(c.text), c.size) << '"' << c.text << '"';
        // Starts at 1 so that the check shows the call wrote 0 for unreadable texts.
        uint64_t size = 1;
        EXPECT_EQ(release_read_size_text(c.text, size), c.readable) << '"' << c.text << '"';
        EXPECT_EQ(size, c.size) << '"' << c.text << '"';
    }
}

TEST(ReleaseSizeText, JsonNumbersAreWholeBytesOrMinusOne)
{
    // Integers, and doubles holding whole numbers below 2^64, are taken as bytes: 1e19 fits and
    // 1e20 does not. -1 is the only negative accepted and gives all ones. A null value reads as 0.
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

TEST(ReleaseSizeText, AnUnreadableTextIsNamedInAWarningAndReadsAsZero)
{
    // An unreadable member text reads as 0, with a warning naming the text, the member and the
    // entry's name. Readable texts, the empty one included, print nothing.
    Json::Value entry;
    entry["name"] = "bootloader";
    for (const char* text : {"99999999999T", "1e400", "1234567890123456789012345678901234567890"}) {
        entry["size"] = text;
        uint64_t size = 1;
        std::string output = captured([&] { size = release_size(entry, "size"); });
        EXPECT_EQ(size, 0u) << text;
        EXPECT_TRUE(a_line_names(output, {text, "size", "bootloader"})) << output;
    }
    for (const char* text : {"64KiB", "", "-1", "0"}) {
        entry["size"] = text;
        EXPECT_EQ(captured([&] { release_size(entry, "size"); }), "") << text;
    }
}

}  // namespace
