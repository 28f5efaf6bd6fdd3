// A release generation through the engine in a child process of its own
// (this program with --generate), so that its peak memory holds that job only.
#pragma once

#include "bench_options.h"

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One turn's figures.
struct Turn {
    double seconds = 0;
    double cpu = 0;
    uint64_t peak_kib = 0;  // above the resident size before the job
};

// The child's side: generates with `args` and prints the turn's figures; 1
// where the job fails (its log goes to stderr).
int generate_and_print(const Json::Value& args, std::chrono::minutes timeout);

// The child's option on `parser`, declared after the others, since it is
// left out of the usage line: "--generate ROOT OUTPUT" gives `child` its ROOT
// and OUTPUT.
void generate_option(OptionParser& parser, std::vector<std::string>& child);

// The parent's side: runs this program with `--generate root output`.
bool generate_in_child(const std::string& root, const std::string& output, Turn& turn);
