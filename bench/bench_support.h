// What the benchmarks share: clocks, the process's memory figures, medians,
// a temporary folder, and runs of this program as a child process that prints
// its figures (the command line: bench_options.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t MIB = 1024 * 1024;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
// User and system time of this process, all threads.
double cpu_seconds();

// kB figure of one /proc/self/status line ("VmRSS", "VmHWM", "RssAnon"...).
uint64_t status_kib(const char* key);
// The peak resident size less `before_kib`, 0 where it is not above it.
uint64_t peak_kib_above(uint64_t before_kib);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

// Writes `text` to `path`, making its folders.
void write_text(const std::string& path, const std::string& text);

// A new folder "<prefix>XXXXXX" in the temporary directory; empty on failure.
std::string make_temp_folder(const std::string& prefix);

// This program's own file.
std::string self_path();
// Runs this program with `arguments` (each quoted) and reads the numbers it
// prints; false where it fails or prints none.
bool run_self(const std::vector<std::string>& arguments, std::vector<double>& figures);

// The package make_package.py builds from `recipe` (the recipe is removed),
// next to it as "p.zip"; empty on failure.
std::string package_from_recipe(const std::string& recipe);
// Removes the package and its folder.
void remove_package(const std::string& path);
