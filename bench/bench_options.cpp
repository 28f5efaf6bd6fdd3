/*
 * Parses benchmark command lines against options declared in order. Each declaration appends an
 * Option holding its name (empty for a positional), one unit per value it consumes, whether the
 * usage line shows it, and a closure that converts the values into the caller's variable. parse
 * walks argv, gives each named option the values that follow it and every other argument to the
 * next positional slot, and stops at the first refusal. The closures keep references, so the bound
 * variables must outlive parse.
 */
#include "bench_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Decimal digits only: strtoull alone would take "-1" and "12x".
bool whole_number(const char* text, uint64_t least, uint64_t most, uint64_t& value)
{
    // Rejects an empty text, a sign or a leading space before strtoull sees it.
    if (!isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    value = strtoull(text, &end, 10);
    // errno catches overflow past UINT64_MAX; the *end check catches trailing characters.
    return errno == 0 && *end == '\0' && value >= least && value <= most;
}

bool int_number(const char* text, int least, int most, int& value)
{
    uint64_t wide = 0;
    // A negative least is raised to 0, since a digit-only text cannot be negative; the result is
    // within most, so it fits in int.
    if (!whole_number(text, static_cast<uint64_t>(std::max(least, 0)), static_cast<uint64_t>(most), wide))
        return false;
    value = static_cast<int>(wide);
    return true;
}

}  // namespace

void OptionParser::add(const char* name, std::vector<std::string> units, Take take)
{
    // shown_ is copied now, so internal() affects only later declarations.
    options_.push_back({name ? name : "", std::move(units), shown_, std::move(take)});
}

void OptionParser::number(const char* name, uint64_t& value, const char* unit, uint64_t least, uint64_t most)
{
    add(name, {unit}, [&value, least, most](char** values) { return whole_number(values[0], least, most, value); });
}

void OptionParser::number(const char* name, int& value, const char* unit, int least, int most)
{
    add(name, {unit}, [&value, least, most](char** values) { return int_number(values[0], least, most, value); });
}

void OptionParser::numbers(const char* name, std::vector<size_t>& values, const char* unit)
{
    add(name, {std::string(unit) + "," + unit + ",..."}, [&values](char** given) {
        std::vector<size_t> list;
        std::istringstream in(given[0]);
        std::string item;
        uint64_t value = 0;
        // Example: "10,0" fails on the 0 and "10,,20" on the empty item; an empty argument yields
        // no items, which leaves values empty and fails.
        while (std::getline(in, item, ',')) {
            if (!whole_number(item.c_str(), 1, SIZE_MAX, value))
                return false;
            list.push_back(static_cast<size_t>(value));
        }
        values = list;
        return !values.empty();
    });
}

void OptionParser::text(const char* name, std::string& value, const char* unit)
{
    add(name, {unit}, [&value](char** values) {
        value = values[0];
        return true;
    });
}

void OptionParser::texts(const char* name, std::vector<std::string>& values, std::vector<const char*> units)
{
    size_t count = units.size();
    add(name, {units.begin(), units.end()}, [&values, count](char** given) {
        values.assign(given, given + count);
        return true;
    });
}

void OptionParser::flag(const char* name, bool& value, bool given)
{
    add(name, {}, [&value, given](char**) {
        value = given;
        return true;
    });
}

void OptionParser::positional(const char* unit, uint64_t& value)
{
    add(nullptr, {unit}, [&value](char** values) { return whole_number(values[0], 1, UINT64_MAX, value); });
}

void OptionParser::positional(const char* unit, int& value)
{
    add(nullptr, {unit}, [&value](char** values) { return int_number(values[0], 1, INT_MAX, value); });
}

void OptionParser::internal()
{
    shown_ = false;
}

// Skips named options to reach the next positional slot and moves past it, so positionals fill in
// declaration order and a value beyond them is refused.
bool OptionParser::take_positional(size_t& next, char* value) const
{
    for (; next < options_.size(); ++next)
        if (options_[next].name.empty())
            return options_[next++].take(&value);
    return false;
}

bool OptionParser::parse(int argc, char** argv) const
{
    size_t next_positional = 0;
    for (int i = 1; i < argc; ++i) {
        const char* given = argv[i];
        const Option* option = nullptr;
        // There is no break, so with a name declared twice the later declaration wins.
        for (const Option& candidate : options_)
            if (!candidate.name.empty() && candidate.name == argv[i])
                option = &candidate;
        bool good = false;
        if (!option) {
            // An unknown argument starting with '-' is never taken as a positional value.
            good = argv[i][0] != '-' && take_positional(next_positional, argv[i]);
        } else if (static_cast<size_t>(argc - i - 1) >= option->units.size()) {
            good = option->take(argv + i + 1);
            i += static_cast<int>(option->units.size());
        }
        if (!good) {
            fprintf(stderr, "%s: wrong option or value at \"%s\"\n", argv[0], given);
            print_usage(argv[0]);
            return false;
        }
    }
    return true;
}

void OptionParser::print_usage(const char* program) const
{
    std::string line = std::string("usage: ") + program;
    for (const Option& option : options_) {
        if (!option.shown)
            continue;
        std::string item = option.name;
        for (const std::string& unit : option.units)
            item += (item.empty() ? "" : " ") + unit;
        line += " [" + item + "]";
    }
    fprintf(stderr, "%s\n", line.c_str());
}
