// What a test reads of a log line that is no host contract: whether it names
// the items a failure concerns (a partition, an image, a file, a member),
// never the sentence around them.
#pragma once

#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

// Whether `name` stands in `line` as a whole: no letter, digit or '_' on
// either side of it.
inline bool line_names(const std::string& line, const std::string& name)
{
    auto part_of_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
        size_t end = at + name.size();
        bool starts = at == 0 || !part_of_name(line[at - 1]) || !part_of_name(name.front());
        bool ends = end == line.size() || !part_of_name(line[end]) || !part_of_name(name.back());
        if (starts && ends)
            return true;
    }
    return false;
}

// Whether one of `lines` names every one of `names`.
inline bool a_line_names(const std::vector<std::string>& lines, std::initializer_list<std::string> names)
{
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& name : names)
            all = all && line_names(line, name);
        if (all)
            return true;
    }
    return false;
}

// The lines of printed text.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline bool a_line_names(const std::string& text, std::initializer_list<std::string> names)
{
    return a_line_names(lines_of(text), names);
}
