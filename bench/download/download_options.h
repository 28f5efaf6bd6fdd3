// bench_download's command line.
#pragma once

#include <cstdint>
#include <string>

struct DownloadOptions {
    uint64_t size_mib = 128;
    int devices = 20;
    uint64_t multi_size_mib = 32;
    uint64_t memory_size_mib = 256;
    int memory_devices = 40;
    uint64_t batches = 10;
    uint64_t chunk_mib = 256;  // max-download-size, as the devices answer it
    uint64_t repeats = 7;
    int readers = 0;           // 0: one per core
    bool scale = true;
    bool memory = true;
    bool memory_child = false;
    bool batch_child = false;
    bool many_child = false;
    std::string loop_library;  // the loop-path engine, run beside this one
};

// False, with the usage line on stderr, where the command line is wrong.
bool parse_download_options(int argc, char** argv, DownloadOptions& options);

// --readers, or one reader thread per core.
int reader_count(const DownloadOptions& options);
