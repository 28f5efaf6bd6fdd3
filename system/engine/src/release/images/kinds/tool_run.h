// The packaging tools run in-process from an argument vector of texts.
#pragma once

#include <string>
#include <vector>

using ReleaseToolMain = int (*)(int argc, char** argv);

// Runs the tool's entry function on `words` (the tool's name first); true
// when it returns 0.
bool release_run_tool(ReleaseToolMain tool, std::vector<std::string> words);

// A descriptor as the tools take it: rewound to 0 and written in decimal.
std::string release_fd_argument(int fd);
