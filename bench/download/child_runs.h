// Runs in child processes (this program with a child mode), so that each
// memory peak holds its run only: one batch of boards flashing one image, on
// boards of its own.
#pragma once

#include "download_options.h"

#include <cstdint>
#include <string>

// The command line of this program in child `mode` ("--memory-child"...)
// with `devices` boards and the sizes of `options`.
std::string child_command(const char* mode, int devices, const DownloadOptions& options);

struct ChildRun {
    bool ok = false;
    uint64_t before_kib = 0;
    uint64_t peak_kib = 0;
    double rate = 0;
    double user_per_gb = 0;
};

// The child's side: one batch of --devices boards flashing an image of
// `image_mib`; prints its figures for run_one_child.
int run_child(const DownloadOptions& options, uint64_t image_mib);

// The parent's side: the figures of a child that run_child made.
ChildRun run_one_child(const std::string& command);

// The peak resident size, and a reset of it to the current one.
uint64_t peak_kib();
void reset_peak();
