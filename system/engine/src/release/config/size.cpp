/*
 * Parses size texts and plain numbers of the configuration. release_read_size_text strips a binary
 * suffix into a shift, reads the rest with strtoull and shifts it, refusing values that would lose
 * high bits. release_parse_size_text turns a failure into 0. release_parse_number reads digits by
 * hand against a caller's maximum.
 */
#include "release/config/size.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t NUMBER_LIMIT = 31;

int cut_suffix(std::string_view& text)
{
    static constexpr struct {
        std::string_view suffix;
        int shift;
    } suffixes[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
    for (const auto& s : suffixes) {
        // Suffixes are case-sensitive: "16mib" keeps its text and then fails in strtoull.
        if (text.size() >= s.suffix.size() && text.substr(text.size() - s.suffix.size()) == s.suffix) {
            text.remove_suffix(s.suffix.size());
            return s.shift;
        }
    }
    return 0;
}

}  // namespace

bool release_read_size_text(std::string_view text, uint64_t& size)
{
    size = 0;
    if (text.empty())
        return true;
    int shift = cut_suffix(text);
    // A bare suffix such as "KiB" leaves an empty number and is refused.
    if (text.size() > NUMBER_LIMIT || text.empty())
        return false;
    if (text == "-1") {
        size = RELEASE_ALL_ONES;
        return true;
    }
    std::string number(text);
    // Only a leading "0x" or "0X" selects base 16; "010" reads as decimal 10.
    int base = number.size() > 1 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X') ? 16 : 10;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(number.c_str(), &end, base);
    if (errno != 0 || end == number.c_str() || *end != '\0')
        return false;
    uint64_t result = static_cast<uint64_t>(value);
    // The shifted-out bits must be zero. For "16MiB", 16 >> 44 is 0, giving 16 << 20 = 16777216.
    if (shift > 0 && (result >> (64 - shift)) != 0)
        return false;
    size = result << shift;
    return true;
}

uint64_t release_parse_size_text(std::string_view text)
{
    uint64_t size;
    return release_read_size_text(text, size) ? size : 0;
}

bool release_parse_number(std::string_view text, uint64_t max, uint64_t& value)
{
    // A bare "0x" (size 2) is not taken as hex, so its 'x' then fails as a digit.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex)
        text.remove_prefix(2);
    if (text.empty() || text.size() > NUMBER_LIMIT)
        return false;
    uint64_t result = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'            ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
        uint64_t base = hex ? 16 : 10;
        // This tests result * base + digit <= max before multiplying. With max 255, "256" fails at
        // the 6 because (255 - 6) / 10 = 24 < 25.
        if (digit < 0 || static_cast<uint64_t>(digit) > max || result > (max - static_cast<uint64_t>(digit)) / base)
            return false;
        result = result * base + static_cast<uint64_t>(digit);
    }
    value = result;
    return true;
}
