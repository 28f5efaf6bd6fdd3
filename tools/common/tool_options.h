// Option parsing of the packaging tools: a fresh parser state for every run,
// a private copy of the argument vector, and the parser's diagnostics.
#pragma once

#include <getopt.h>

#include <mutex>
#include <vector>

// Holds the process-wide option parser for the length of one tool run; the
// tools share its state and run one at a time.
class ToolRun {
public:
    ToolRun(int argc, char** argv);
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // The copy of argv that the parser may permute, null-terminated.
    int argc() const { return static_cast<int>(args_.size()) - 1; }
    char** argv() { return args_.data(); }

private:
    std::lock_guard<std::mutex> lock_;
    std::vector<char*> args_;
};

// Makes the parser start afresh at argv[1] on its next call, with its own
// messages off (report_option_error prints them).
void reset_option_parser();

// Prints the diagnostic for the '?' that getopt_long just returned on the
// error stream, as "<argv[0]>: <text>". `index_before` is optind before that call.
void report_option_error(char** argv, int index_before, const char* short_options,
                         const option* long_options);
