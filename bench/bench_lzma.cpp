// Compares the lzma tool with xz's LZMA-alone mode at the same encoder
// settings on the same data, both measured in this run.
//   bench_lzma [megabytes] [repeats]
#include "core/files.h"
#include "lzma/lzma.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

// lc 3, lp 0, pb 1, 4 KiB dictionary, normal mode, 32 fast bytes, bt4, 32 cycles.
const char* const XZ_SETTINGS = "--lzma1=preset=5,dict=4KiB,lc=3,lp=0,pb=1,mode=normal,nice=32,"
                                "mf=bt4,depth=32";

// Firmware-like data: code-like words, tables of small numbers, padding, noise.
std::string make_data(size_t size)
{
    std::mt19937 rng(12345);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string word;
        for (int n = 3 + static_cast<int>(rng() % 9); n > 0; --n)
            word.push_back(static_cast<char>(rng() % 64 + 32));
        words.push_back(word);
    }
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
        unsigned kind = rng() % 10;
        if (kind < 6) {
            data += words[rng() % words.size()];
        } else if (kind < 8) {
            for (int i = 0; i < 16; ++i)
                data.push_back(static_cast<char>(rng() % 8));
        } else if (kind < 9) {
            data.append(rng() % 256, '\xff');
        } else {
            for (int i = 0; i < 24; ++i)
                data.push_back(static_cast<char>(rng()));
        }
    }
    data.resize(size);
    return data;
}

int file_with(const std::string& data)
{
    int fd = tmpfile_fd();
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        exit(2);
    return fd;
}

off_t file_size(int fd)
{
    return lseek(fd, 0, SEEK_END);
}

void reset(int in, int out)
{
    lseek(in, 0, SEEK_SET);
    if (ftruncate(out, 0) != 0)
        exit(2);
    lseek(out, 0, SEEK_SET);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_tool(const char* mode, int in, int out)
{
    reset(in, out);
    std::string in_text = std::to_string(in);
    std::string out_text = std::to_string(out);
    std::string tool = "lzma";
    std::string mode_text = mode;
    char* argv[] = {tool.data(), mode_text.data(), in_text.data(), out_text.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    if (lzma_main(4, argv) != 0) {
        fprintf(stderr, "lzma %s failed\n", mode);
        exit(1);
    }
    return seconds_since(start);
}

double run_xz(std::vector<std::string> args, int in, int out)
{
    reset(in, out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "xz", &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "xz failed\n");
        exit(1);
    }
    double elapsed = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    return elapsed;
}

template <typename Run>
double best_of(int repeats, Run run)
{
    double best = 1e9;
    for (int i = 0; i < repeats; ++i)
        best = std::min(best, run());
    return best;
}

bool same_contents(int a, int b)
{
    off_t size = file_size(a);
    if (size != file_size(b))
        return false;
    std::vector<char> x(static_cast<size_t>(size));
    std::vector<char> y(static_cast<size_t>(size));
    return pread(a, x.data(), x.size(), 0) == size && pread(b, y.data(), y.size(), 0) == size &&
           x == y;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 8;
    int repeats = argc > 2 ? atoi(argv[2]) : 3;
    std::string data = make_data(megabytes << 20);
    int input = file_with(data);
    int ours = tmpfile_fd();
    int theirs = tmpfile_fd();
    int back = tmpfile_fd();

    double our_compress = best_of(repeats, [&] { return run_tool("e", input, ours); });
    double xz_compress = best_of(repeats, [&] {
        return run_xz({"xz", "--format=lzma", XZ_SETTINGS, "-T1", "-c"}, input, theirs);
    });
    double our_decompress = best_of(repeats, [&] { return run_tool("d", ours, back); });
    bool ours_ok = same_contents(back, input);
    double xz_decompress = best_of(repeats, [&] {
        return run_xz({"xz", "--format=lzma", "-dc"}, theirs, back);
    });
    bool theirs_ok = same_contents(back, input);
    run_xz({"xz", "--format=lzma", "-dc"}, ours, back);
    bool cross_ok = same_contents(back, input);

    double mib = static_cast<double>(data.size()) / (1 << 20);
    printf("input: %.0f MiB of firmware-like data, best of %d runs\n", mib, repeats);
    printf("%-22s %12s %12s %12s\n", "", "lzma tool", "xz", "ratio");
    printf("%-22s %12lld %12lld %12.3f\n", "compressed bytes",
           static_cast<long long>(file_size(ours)), static_cast<long long>(file_size(theirs)),
           static_cast<double>(file_size(ours)) / static_cast<double>(file_size(theirs)));
    printf("%-22s %12.3f %12.3f %12.3f\n", "compress seconds", our_compress, xz_compress,
           our_compress / xz_compress);
    printf("%-22s %12.3f %12.3f %12.3f\n", "decompress seconds", our_decompress, xz_decompress,
           our_decompress / xz_decompress);
    printf("%-22s %12.2f %12.2f\n", "compress MiB/s", mib / our_compress, mib / xz_compress);
    printf("round trips: lzma tool %s, xz %s, xz reading the tool's file %s\n",
           ours_ok ? "ok" : "WRONG", theirs_ok ? "ok" : "WRONG", cross_ok ? "ok" : "WRONG");
    return ours_ok && theirs_ok && cross_ok ? 0 : 1;
}
