// Whole-text conversions between UTF-8, the active code page and UTF-16.
// The active code page here is UTF-8. Invalid input is replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

constexpr int CODE_PAGE_ACTIVE = 0;
constexpr int CODE_PAGE_UTF8 = 65001;

std::u16string to_wide(std::string_view text, int code_page);
std::string to_narrow(std::u16string_view text, int code_page);

std::u16string utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::u16string_view text);
std::u16string ansi_to_wide(std::string_view text);
std::string wide_to_ansi(std::u16string_view text);

// The text without leading and trailing white space.
std::string trim_space(std::string_view text);

// The platform's wide characters (UTF-32) to UTF-8.
std::string wchar_to_utf8(std::wstring_view text);
