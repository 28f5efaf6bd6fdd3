// What a test reads of a log line that is no host contract: whether it names
// the items a failure concerns (a partition, an image, a file, a member or a
// value, or a device's own words), never the sentence around them.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

// Whether `name` stands in `line` as a whole: no letter, digit or '_' on
// either side of it.
inline bool line_names(const std::string& line, const std::string& name)
{
    if (name.empty())
        return false;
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
inline bool a_line_names(const std::vector<std::string>& lines, const std::vector<std::string>& names)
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

// The line printed text ends with: a failing step's reason.
inline std::vector<std::string> last_line(const std::string& text)
{
    std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? lines : std::vector<std::string>{lines.back()};
}

inline bool a_line_names(const std::string& text, const std::vector<std::string>& names)
{
    return a_line_names(lines_of(text), names);
}

// The lines of a failing run that a good run of the same input does not
// say: the failure's reasons. Each run's own folder (`failed_folder`,
// `good_folder`) reads as the same in both.
inline std::vector<std::string> reason_lines(const std::vector<std::string>& failed, const std::string& failed_folder,
                                             const std::vector<std::string>& good, const std::string& good_folder)
{
    auto in_place = [](std::string line, const std::string& folder) {
        for (size_t at = line.find(folder); !folder.empty() && at != std::string::npos; at = line.find(folder, at))
            line.replace(at, folder.size(), "$FOLDER");
        return line;
    };
    std::vector<std::string> usual;
    for (const std::string& line : good)
        usual.push_back(in_place(line, good_folder));
    std::vector<std::string> reasons;
    for (const std::string& line : failed)
        if (std::find(usual.begin(), usual.end(), in_place(line, failed_folder)) == usual.end())
            reasons.push_back(line);
    return reasons;
}
