// Compares the lzma tool with xz's LZMA-alone mode at the same encoder
// settings on the same data, both measured in this run.
//   bench_lzma [megabytes] [repeats]
#include "bench_options.h"
#include "bench_support.h"
#include "bench_xz.h"
#include "core/files.h"
#include "lzma/lzma_tool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Resizing after fill makes the length exactly size, whatever fill appended.
std::string make_data(size_t size)
{
    std::string data;
    data.reserve(size);
    FirmwareData().fill(data, size);
    data.resize(size);
    return data;
}

// Exits with status 2 where no temporary file exists or the write comes up short.
int file_with(const std::string& data)
{
    int fd = tmpfile_fd();
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        exit(2);
    return fd;
}

// Leaves the offset at the end as a side effect; reset rewinds it before the next run.
off_t file_size(int fd)
{
    return lseek(fd, 0, SEEK_END);
}

// Rewinds the input and truncates the output, so each repeat reads from the start and the output
// file holds only the last run.
void reset(int in, int out)
{
    lseek(in, 0, SEEK_SET);
    if (ftruncate(out, 0) != 0)
        exit(2);
    lseek(out, 0, SEEK_SET);
}

// Runs the tool in this process with the file descriptor numbers as text arguments, mode e
// compressing and d decompressing; a failure ends the program with status 1.
double run_tool(const char* mode, int in, int out)
{
    reset(in, out);
    std::string in_text = std::to_string(in);
    std::string out_text = std::to_string(out);
    std::string tool = "lzma";
    std::string mode_text = mode;
    // argv needs mutable char pointers, taken from these local strings that outlive the call.
    char* argv[] = {tool.data(), mode_text.data(), in_text.data(), out_text.data(), nullptr};
    Clock::time_point start = Clock::now();
    if (lzma_main(4, argv) != 0) {
        fprintf(stderr, "lzma %s failed\n", mode);
        exit(1);
    }
    return seconds_since(start);
}

double time_xz(std::vector<std::string> args, int in, int out)
{
    reset(in, out);
    Clock::time_point start = Clock::now();
    if (!run_xz(std::move(args), in, out)) {
        fprintf(stderr, "xz failed\n");
        exit(1);
    }
    return seconds_since(start);
}

// The positional option refuses a repeat count below 1, so the 1e9 start is always replaced.
template <typename Run>
double best_of(int repeats, Run run)
{
    double best = 1e9;
    for (int i = 0; i < repeats; ++i)
        best = std::min(best, run());
    return best;
}

// pread reads from offset 0 without moving the offsets; both files are read whole into memory.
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
    uint64_t megabytes = 8;
    int repeats = 3;
    OptionParser parser;
    parser.positional("MiB", megabytes);
    parser.positional("repeats", repeats);
    if (!parser.parse(argc, argv))
        return 2;
    // The default of 8 gives 8 << 20 = 8388608 bytes.
    std::string data = make_data(megabytes << 20);
    int input = file_with(data);
    int ours = tmpfile_fd();
    int theirs = tmpfile_fd();
    int back = tmpfile_fd();

    // The order matters: back is shared, so each same_contents check has to follow the
    // decompression that wrote it, before the next one overwrites it.
    double our_compress = best_of(repeats, [&] { return run_tool("e", input, ours); });
    double xz_compress = best_of(repeats, [&] {
        return time_xz({"xz", "--format=lzma", XZ_SETTINGS, "-T1", "-c"}, input, theirs);
    });
    double our_decompress = best_of(repeats, [&] { return run_tool("d", ours, back); });
    bool ours_ok = same_contents(back, input);
    double xz_decompress = best_of(repeats, [&] {
        return time_xz({"xz", "--format=lzma", "-dc"}, theirs, back);
    });
    bool theirs_ok = same_contents(back, input);
    // Untimed: xz decoding the tool's output checks that the two formats match.
    time_xz({"xz", "--format=lzma", "-dc"}, ours, back);
    bool cross_ok = same_contents(back, input);

    double mib = static_cast<double>(data.size()) / (1 << 20);
    printf("input: %.0f MiB of firmware-like data, best of %d runs\n", mib, repeats);
    printf("%-22s %12s %12s %12s\n", "", "lzma tool", "xz", "ratio");
    // The ratio column is the tool over xz, so a value below 1 means the tool is smaller or
    // faster.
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
