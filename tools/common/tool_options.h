// Option parsing of the packaging tools: a fresh parser state for every run,
// a private copy of the argument vector, and the parser's diagnostics.
//
// Failing, in every tool: the entry function returns its failure code after
// the tool's own message; inside a run a fatal error unwinds to the entry
// (FipFailure, UbiFailure) and never leaves it. Nothing ends the process.
// Owning: descriptors and streams are UniqueFd and UniqueFile, crypto objects
// the CryptoPtr types (core/); no run leaves state behind.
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
