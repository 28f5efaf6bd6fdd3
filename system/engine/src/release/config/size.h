// Size texts of the configuration: "4096", "0x1000", "64KiB", "16MiB", "1GiB", "-1".
#pragma once

#include <cstdint>
#include <string_view>

constexpr uint64_t RELEASE_ALL_ONES = ~uint64_t{0};

// A decimal or "0x" hexadecimal number with an optional suffix "KiB", "MiB" or
// "GiB"; "-1" (with any suffix) is all ones. Empty, unreadable or too long
// texts (more than 31 characters before the suffix) and values that do not fit
// 64 bits give 0.
uint64_t release_parse_size_text(std::string_view text);
// The same, false for a text that cannot be read (the empty text reads as 0).
bool release_read_size_text(std::string_view text, uint64_t& size);

// A whole text that is a decimal number, or a hexadecimal one after "0x", of
// at most `max`; false for anything else.
bool release_parse_number(std::string_view text, uint64_t max, uint64_t& value);
