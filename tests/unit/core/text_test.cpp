/*
 * Checks the text conversions: UTF-8 to UTF-16 and back, the ANSI pair, and wchar_t to UTF-8. It
 * covers embedded NUL bytes and malformed input, which must come out as the UTF-8 replacement
 * character.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, RoundTripsUtf8ThroughUtf16)
{
    const std::string samples[] = {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80 smile",
                                   std::string("nul\0inside", 10)};
    for (const std::string& s : samples) {
        EXPECT_EQ(wide_to_utf8(utf8_to_wide(s)), s);
        // The ANSI pair must round-trip the same samples, including the non-ASCII ones.
        EXPECT_EQ(wide_to_ansi(ansi_to_wide(s)), s);
    }
    // Built with an explicit length, so the NUL is part of the string; all three units must
    // survive into UTF-16.
    EXPECT_EQ(utf8_to_wide(std::string("a\0b", 3)).size(), 3u);
    EXPECT_EQ(utf8_to_wide("\xf0\x9f\x98\x80").size(), 2u);  // one surrogate pair
}

TEST(Text, ReplacesMalformedInput)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD in UTF-8: each malformed unit must become one of these.
    const std::string R = "\xef\xbf\xbd";
    const Case cases[] = {
        {"\xff", R},                      // never valid
        {"a\xc3", "a" + R},               // truncated sequence
        {"\xc0\xaf", R + R},              // overlong
        {"\xed\xa0\x80", R + R + R},      // encoded surrogate
        {"\xe2\x82x", R + "x"},           // sequence cut by an ASCII byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(wide_to_utf8(utf8_to_wide(c.in)), c.out) << c.in;
    EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xD800))), R);  // lone surrogate
}

TEST(Text, WideCharactersToUtf8)
{
    EXPECT_EQ(wchar_to_utf8(L"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    // 0x110000 lies past the last Unicode code point, so it becomes a single replacement
    // character.
    EXPECT_EQ(wchar_to_utf8(std::wstring(1, wchar_t(0x110000))), "\xef\xbf\xbd");
}

}  // namespace
