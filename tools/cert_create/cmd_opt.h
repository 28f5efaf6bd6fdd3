// The option store of the certificate tools and their help printer.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <vector>

constexpr size_t CMD_OPT_MAX_NUM = 128;

// One run's long options with their help texts; the names and texts must
// outlive the store.
class OptionStore {
public:
    OptionStore();

    // False when the store is full.
    bool add(const char* name, int has_arg, int value, const char* help);

    // The long options, closed by an all-zero entry, for getopt_long.
    const option* long_options() const { return options_.data(); }
    const char* name(int index) const { return options_[static_cast<size_t>(index)].name; }

    void print_help(const char* program) const;

private:
    std::vector<option> options_;
    std::vector<const char*> help_;
};
