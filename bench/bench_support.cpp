/*
 * Gives the benchmarks wall and CPU clocks, kB figures parsed from /proc/self/status, a median,
 * file and temporary-folder creation, and a way to rerun this same executable as a child and
 * collect the numbers it prints. run_self takes its command from self_path, so the child is this
 * program with other arguments. package_from_recipe runs make_package.py on a recipe and leaves
 * p.zip beside it. remove_package later deletes that zip and then its folder.
 */
#include "bench_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // tv_usec holds microseconds, so 2 s and 500000 µs give 2.5.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Read with stdio: a first use of the stream library would add its own pages
// to the figures.
uint64_t status_kib(const char* key)
{
    FILE* file = fopen("/proc/self/status", "r");
    if (!file)
        return 0;
    char line[256];
    uint64_t value = 0;
    size_t length = strlen(key);
    while (fgets(line, sizeof line, file))
        if (strncmp(line, key, length) == 0 && line[length] == ':') {
            value = strtoull(line + length + 1, nullptr, 10);
            break;
        }
    fclose(file);
    return value;
}

uint64_t peak_kib_above(uint64_t before_kib)
{
    uint64_t peak = status_kib("VmHWM");
    return peak > before_kib ? peak - before_kib : 0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Sorting a copy leaves the caller's vector untouched. For {4, 1, 3, 2} the index is 2, so the
    // result is 3, the upper middle.
    return values[values.size() / 2];
}

void write_text(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string make_temp_folder(const std::string& prefix)
{
    std::string folder = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp rewrites the XXXXXX in place inside the string's buffer, so on success `folder`
    // holds the created name.
    return mkdtemp(folder.data()) ? folder : std::string();
}

std::string self_path()
{
    return std::filesystem::canonical("/proc/self/exe").string();
}

bool run_self(const std::vector<std::string>& arguments, std::vector<double>& figures)
{
    std::string command = "'" + self_path() + "'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return false;
    std::string output;
    char buffer[4096];
    // All output is read to end of file before pclose, which waits for the child.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, child)) > 0;)
        output.append(buffer, n);
    // pclose returns the child's wait status, which is zero only when the shell exited with 0.
    bool good = pclose(child) == 0;
    const char* at = output.c_str();
    // strtod skips leading whitespace, so "1.5 2\n" yields 1.5 and 2. Parsing stops at the first
    // text that is not a number: "1.5 x 2" yields only 1.5.
    for (char* end = nullptr;; at = end) {
        double value = strtod(at, &end);
        if (end == at)
            break;
        figures.push_back(value);
    }
    return good && !figures.empty();
}

std::string package_from_recipe(const std::string& recipe)
{
    std::string folder = recipe.substr(0, recipe.rfind('/'));
    const char* data = getenv("OVRIX_TEST_DATA");
    std::string script = std::string(data ? data : "tests/data") + "/download/make_package.py";
    std::string command = "python3 '" + script + "' package '" + recipe + "' '" + folder + "/p.zip'";
    if (std::system(command.c_str()) != 0) {
        fprintf(stderr, "cannot build the package: %s\n", command.c_str());
        return {};
    }
    // The recipe is removed only when the package was built.
    unlink(recipe.c_str());
    return folder + "/p.zip";
}

void remove_package(const std::string& path)
{
    unlink(path.c_str());
    // rmdir removes only an empty folder, so this works only once the recipe and the package are
    // gone.
    rmdir(path.substr(0, path.rfind('/')).c_str());
}
