// The certificate tools' side of the shared tool runner: option reading with
// the parser's diagnostics, and the crypto library's error output.
#pragma once

#include "common/tool_files.h"
#include "common/tool_options.h"

#include <cstdio>

// Runs getopt_long; on an unknown option or a missing argument prints the
// parser's diagnostic on the error stream and returns '?'.
int next_option(int argc, char** argv, const char* short_options, const option* long_options,
                int* long_index);

// The crypto library's error queue as text on a stream; the queue is emptied.
void print_crypto_errors(FILE* stream);

// An entry function's frame: a private copy of the argument vector under the
// tool lock, nothing thrown past it, the crypto error queue left empty.
int run_crypto_tool(int argc, char** argv, int (*run)(int argc, char** argv));
