// The release package of the sample release tree (see sample_tree.h), as a
// host has libovrix.so generate it: product "demo" through
// ovrix_release_generate. Free of gtest, so that the station's simulation
// uses it as the tests do.
#pragma once

#include "support/ovrix_host.h"

#include <string>

// Has the running engine, whose callback is `log`'s, generate `variant` of
// product "demo" of the release tree at `root` into `output` and waits for
// the job's end; false with the job's error and log lines in `error`.
bool generate_sample_package(const OvrixApi& api, EventLog& log, const std::string& root,
                             const std::string& output, std::string& error, const std::string& variant = "std");

// The same for a host whose engine is not running: the engine runs for the
// job alone.
bool generate_sample_package(const std::string& root, const std::string& output, std::string& error,
                             const std::string& variant = "std");
