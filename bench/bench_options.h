// The benchmarks' command lines: "--name value" options, "--name" switches and
// values by their place, each bound to a variable of the caller's. A command
// line holding anything else, or a number out of its range, is refused with
// the usage line.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class OptionParser {
public:
    // "--name N", N a whole number from `least` to `most`.
    void number(const char* name, uint64_t& value, const char* unit = "N", uint64_t least = 1,
                uint64_t most = UINT64_MAX);
    void number(const char* name, int& value, const char* unit = "N", int least = 1, int most = INT_MAX);
    // "--name N,N,...", each at least 1.
    void numbers(const char* name, std::vector<size_t>& values, const char* unit);
    // "--name TEXT".
    void text(const char* name, std::string& value, const char* unit);
    // "--name A B ...": one value for each of `units`.
    void texts(const char* name, std::vector<std::string>& values, std::vector<const char*> units);
    // "--name", which sets `value` to `given`.
    void flag(const char* name, bool& value, bool given = true);
    // The next value that is no option, at least 1.
    void positional(const char* unit, uint64_t& value);
    void positional(const char* unit, int& value);

    // The options declared after this one are the program's calls to itself:
    // taken, but left out of the usage line.
    void internal();

    // False, with the usage line on stderr, where the command line is wrong.
    bool parse(int argc, char** argv) const;

private:
    using Take = std::function<bool(char** values)>;

    struct Option {
        std::string name;  // empty for a positional value
        std::vector<std::string> units;
        bool shown;
        Take take;
    };

    void add(const char* name, std::vector<std::string> units, Take take);
    bool take_positional(size_t& next, char* value) const;
    void print_usage(const char* program) const;

    std::vector<Option> options_;
    bool shown_ = true;
};
