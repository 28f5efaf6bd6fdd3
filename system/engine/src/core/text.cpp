/*
 * Converts whole strings between UTF-8 and UTF-16 by hand. decode_utf8 reads one code point with
 * strict range checks, append_utf8 writes one back, and surrogate pairs are split or joined in
 * between. Both code-page arguments are ignored, so the ansi functions behave as the UTF-8 ones.
 * Malformed input never stops a conversion; it becomes U+FFFD.
 */
#include "core/text.h"

#include <cctype>
#include <cstdint>

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `i`, advancing past it; a malformed sequence
// yields U+FFFD and advances past its longest valid prefix.
char32_t decode_utf8(std::string_view s, size_t& i)
{
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t lead = byte(i++);
    if (lead < 0x80)
        return lead;
    int extra;
    char32_t cp;
    // lo and hi bound only the first continuation byte. E0 needs A0 or above and F0 needs 90 or
    // above, refusing overlong forms; ED stops at 9F, refusing surrogates; F4 stops at 8F, keeping
    // results at or under U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because every sequence they lead is overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return REPLACEMENT;
    }
    for (int k = 0; k < extra; ++k) {
        // On failure, i stays on the offending byte, so it is decoded again as a lead: E2 82 41
        // gives U+FFFD, then 'A'.
        if (i >= s.size() || byte(i) < lo || byte(i) > hi)
            return REPLACEMENT;
        cp = (cp << 6) | (byte(i++) & 0x3F);
        // Later continuation bytes take the full 80 to BF range.
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

// Expects cp at most 0x10FFFF; both callers keep to that.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_scalar(char32_t cp)
{
    return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace

std::u16string to_wide(std::string_view text, int /*code_page: always UTF-8 here*/)
{
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = decode_utf8(text, i);
        // U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D and its low ten bits,
        // 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string to_narrow(std::u16string_view text, int /*code_page: always UTF-8 here*/)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A high surrogate joins only an immediately following low one; any unpaired surrogate
        // becomes U+FFFD.
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = REPLACEMENT;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::u16string utf8_to_wide(std::string_view text) { return to_wide(text, CODE_PAGE_UTF8); }
std::string wide_to_utf8(std::u16string_view text) { return to_narrow(text, CODE_PAGE_UTF8); }
std::u16string ansi_to_wide(std::string_view text) { return to_wide(text, CODE_PAGE_ACTIVE); }
std::string wide_to_ansi(std::u16string_view text) { return to_narrow(text, CODE_PAGE_ACTIVE); }

std::string wchar_to_utf8(std::wstring_view text)
{
    std::string out;
    for (wchar_t w : text) {
        auto cp = static_cast<char32_t>(w);
        append_utf8(out, is_scalar(cp) ? cp : REPLACEMENT);
    }
    return out;
}

std::string trim_space(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    // The cast keeps bytes above 0x7F from reaching isspace as negative values.
    while (begin < end && isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}
