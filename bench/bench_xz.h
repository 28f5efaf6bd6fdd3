// The lzma benchmarks' common ground: their firmware-like data and xz in
// LZMA-alone mode at the lzma tool's encoder settings.
#pragma once

#include <random>
#include <string>
#include <vector>

// lc 3, lp 0, pb 1, 4 KiB dictionary, normal mode, 32 fast bytes, bt4, 32 cycles.
extern const char* const XZ_SETTINGS;

// Firmware-like data: code-like words, tables of small numbers, padding and
// noise, one endless stream from a fixed seed.
class FirmwareData {
public:
    FirmwareData();
    // Appends the stream's next pieces until `out` holds at least `size` bytes.
    void fill(std::string& out, size_t size);

private:
    std::mt19937 rng_;
    std::vector<std::string> words_;
};

// Runs xz with `args` (its name first) reading `in` and writing `out`; false
// where it cannot start or does not exit with 0.
bool run_xz(std::vector<std::string> args, int in, int out);
