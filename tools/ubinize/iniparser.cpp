/*
 * Parses INI text from a stdio stream into an IniDictionary. load reads physical lines, joins
 * those ending in a backslash and hands each logical line to parse_line. parse_line either makes a
 * section current through add_section or stores a value under "section:key". Section and key names
 * are lowercased on the way in and get lowercases its lookup, so their case never matters, while
 * values keep theirs.
 */
#include "ubinize/iniparser.h"
#include "core/text.h"

#include <cctype>
#include <cstring>

namespace {

// At most this many characters before a line's newline.
constexpr size_t MAX_LINE = 1022;

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

enum class LineRead { line, end, too_long };

// One physical line without its newline; a last line without one counts too.
LineRead read_line(FILE* stream, std::string& line)
{
    line.clear();
    int c;
    // Reaching 1022 characters with one more before the newline is too long; a carriage return
    // counts, so 1021 characters plus "\r" is the longest such line accepted.
    while ((c = getc(stream)) != EOF && c != '\n') {
        if (line.size() == MAX_LINE)
            return LineRead::too_long;
        line.push_back(static_cast<char>(c));
    }
    if (c == EOF && line.empty())
        return LineRead::end;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return LineRead::line;
}

// "value", 'value', or an unquoted value up to a '#' or ';'.
bool parse_value(const std::string& text, std::string& value)
{
    // Only a comment may follow the closing quote. Example: "\"a b\" # x" gives a b, with inner
    // spaces and case kept, while "\"a\" b" fails.
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        size_t close = text.find(text[0], 1);
        if (close == std::string::npos)
            return false;
        std::string rest = trim_space(text.substr(close + 1));
        if (!rest.empty() && rest[0] != '#' && rest[0] != ';')
            return false;
        value = text.substr(1, close - 1);
        return true;
    }
    // Unquoted values stop at the first '#' or ';' and are trimmed, so "7 ; x" gives 7.
    value = trim_space(text.substr(0, text.find_first_of("#;")));
    return true;
}

}  // namespace

bool IniDictionary::load(FILE* stream, const char* name)
{
    int number = 0;
    bool errors = false;
    std::string physical;
    std::string line;
    for (;;) {
        LineRead got = read_line(stream, physical);
        if (got == LineRead::end)
            break;
        ++number;
        if (got == LineRead::too_long) {
            fprintf(stderr, "iniparser: input line too long in %s (%d)\n", name, number);
            return false;
        }
        std::string trimmed = trim_space(physical);
        // A trailing backslash continues the logical line. Each piece is trimmed and joined
        // without a space, and errors cite the last physical line's number.
        if (!trimmed.empty() && trimmed.back() == '\\') {
            line += trimmed.substr(0, trimmed.size() - 1);
            continue;
        }
        line += trimmed;
        if (!parse_line(trim_space(line))) {
            fprintf(stderr, "iniparser: syntax error in %s (%d):\n", name, number);
            fprintf(stderr, "-> %s\n", line.c_str());
            errors = true;
        }
        line.clear();
    }
    if (!line.empty() && !parse_line(trim_space(line))) {
        fprintf(stderr, "iniparser: syntax error in %s (%d):\n", name, number);
        fprintf(stderr, "-> %s\n", line.c_str());
        errors = true;
    }
    return !errors && !ferror(stream);
}

bool IniDictionary::parse_line(const std::string& line)
{
    if (line.empty() || line[0] == '#')
        return true;
    if (line[0] == '[') {
        if (line.back() != ']')
            return false;
        // The brackets are dropped before trimming and lowercasing, so "[ Vol ]" names section
        // vol.
        add_section(lower(trim_space(line.substr(1, line.size() - 2))));
        return true;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos)
        return false;
    std::string key = lower(trim_space(line.substr(0, equals)));
    std::string value;
    if (key.empty() || !parse_value(trim_space(line.substr(equals + 1)), value))
        return false;
    // Before any section, current_ is empty, so keys land under ":key"; a repeated key overwrites
    // the earlier value.
    values_[current_ + ":" + key] = value;
    return true;
}

void IniDictionary::add_section(const std::string& name)
{
    current_ = name;
    // A repeated section name is not listed again but still becomes current, so its keys merge
    // with the earlier ones.
    for (const std::string& known : sections_) {
        if (known == name)
            return;
    }
    sections_.push_back(name);
}

const char* IniDictionary::get(const std::string& section, const char* key) const
{
    auto found = values_.find(lower(section + ":" + key));
    return found == values_.end() ? nullptr : found->second.c_str();
}
