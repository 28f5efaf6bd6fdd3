// The settings of one ubinize run and the reading of its options.
#pragma once

#include "common/tool_files.h"

#include <cstdint>

struct UbinizeArgs {
    const char* f_in = nullptr;   // INI file's descriptor text
    const char* f_out = nullptr;  // output's descriptor text
    UniqueFd out_fd;
    int peb_size = -1;
    int min_io_size = -1;
    int subpage_size = -1;
    int vid_hdr_offs = 0;
    long long ec = 0;
    int ubi_ver = 1;
    uint32_t image_seq = 0;
    bool verbose = false;
};

enum class OptionsResult { run, done, failed };

// Fills `args` from argv (starting from the defaults, with a random image
// sequence number) and checks them; `done` after the help or version text.
OptionsResult parse_ubinize_options(int argc, char** argv, UbinizeArgs& args);

// A byte count with an optional "KiB", "MiB" or "GiB"; -1 (after a message) when invalid.
long long ubiutils_get_bytes(const char* text);
