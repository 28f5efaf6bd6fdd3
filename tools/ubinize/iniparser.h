// The INI reader of ubinize: sections, keys stored as "section:key" (both
// compared without regard to case), the last value of a repeated key kept.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class IniDictionary {
public:
    // Reads the whole stream; `name` stands for it in messages. False (after
    // its messages) on a line that is too long or any syntax error.
    bool load(FILE* stream, const char* name);

    int section_count() const { return static_cast<int>(sections_.size()); }
    const std::string& section_name(int index) const { return sections_[static_cast<size_t>(index)]; }
    // The value of "section:key", or null when the file has none.
    const char* get(const std::string& section, const char* key) const;

private:
    bool parse_line(const std::string& line);
    void add_section(const std::string& name);

    std::vector<std::string> sections_;
    std::map<std::string, std::string> values_;
    std::string current_;
};
