// What the certificate tools share with every in-process tool run: files
// passed as descriptor numbers, a fresh option parser, crypto error output.
#pragma once

#include "crypto_ptr.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

// The descriptor named by a decimal text; false for anything but plain
// digits naming a descriptor above the standard streams.
bool parse_descriptor(const char* text, int& fd);

// A stream on a duplicate of the descriptor named by the text (the caller's
// descriptor stays open); null with errno set when that fails.
FilePtr open_descriptor(const char* text, const char* mode);

// A writable copy of an argument vector: the option parser permutes it.
class ArgvCopy {
public:
    ArgvCopy(int argc, char** argv);
    int argc() const { return static_cast<int>(args_.size()) - 1; }
    char** argv() { return args_.data(); }

private:
    std::vector<char*> args_;
};

// Resets the option parser's process-wide state; the tool prints the
// parser's diagnostics itself.
void reset_option_parser();

// Runs getopt_long; on an unknown option or a missing argument prints the
// parser's diagnostic on the error stream and returns '?'.
int next_option(int argc, char** argv, const char* short_options, const option* long_options,
                int* long_index);

// The crypto library's error queue as text on a stream; the queue is emptied.
void print_crypto_errors(FILE* stream);
