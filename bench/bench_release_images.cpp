// The image step's peak memory for images far larger than the pieces it
// moves them in: one input image of --size MiB is aggregated (twice over),
// compressed with lzma, put into a UBI volume and into a zip file system, and
// gathered into a fota group. Each kind runs in a child process of its own,
// whose peak resident size after loading its configuration is the baseline
// of that kind; the figure is what the image step adds to it.
//
//   bench_release_images [--size MiB] [--keep]
#include "bench_options.h"
#include "bench_support.h"
#include "release/config/config.h"
#include "release/config/config_set.h"
#include "release/files/image_io.h"
#include "release/images/images.h"
#include "release/jobs/generate.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The limit on what the image step may add to a child's peak resident memory, in MiB; a kind
// passes only if its child succeeded and stayed strictly under this.
constexpr uint64_t TARGET_MIB = 64;

// Creates the parent folders, then writes the text; a failed open, short write or failed close
// prints the path and ends the whole process with status 2, so callers never see an error.
void write_text(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* file = fopen(path.c_str(), "w");
    if (!file || fwrite(text.data(), 1, text.size(), file) != text.size() || fclose(file) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(2);
    }
}

// One benchmark case: the kind's image entries are spliced into its template's JSON, and the child
// reports the size of the entry named by image.
struct Kind {
    const char* name;
    const char* images;  // the template's image entries besides "partition" and "big"
    const char* image;   // the entry whose size is reported
};

// The row order of the table and the order in which children run; every kind must define an image
// named "x", because each template flashes "x" to partition px.
const Kind KINDS[] = {
    {"aggr", R"({"name": "x", "io": "out", "format": "aggr", "image": "x", "aggr": [{"image": "big"}, {"image": "big"}]})",
     "x"},
    {"lzma", R"({"name": "x", "io": "out", "format": "lzma", "image": "x", "lzma": {"image": "big"}})", "big"},
    {"ubi", R"({"name": "x", "io": "out", "format": "ubi", "image": "x",
                "ubi": [{"image": "big", "volume": "v", "type": "dynamic"}]})", "x"},
    {"zipfs", R"({"name": "x", "io": "out", "format": "zipfs", "image": "x", "zipfs": {"images": [{"image": "big"}]}})",
     "x"},
    {"fota", R"({"name": "x", "io": "in", "format": "raw", "image": "small.bin"})", "g"},
};

// A release root with one variant per kind; the big input is a sparse file.
void build_tree(const std::string& root, uint64_t size)
{
    write_text(root + "/config/flash/nor.json",
               R"({"name": "nor", "type": "NOR", "devices": [{"name": "n", "vendorId": "1", "deviceId": "1"}],
                   "erasedValue": "0xFF", "pebSize": "4KiB", "flashSize": "16GiB", "combinedFlashSize": "0"})");
    write_text(root + "/config/security/none.json", R"({"keyAlg": "none", "keys": []})");
    // Layout "l": flash nor0 holds px, where "x" goes, and part partition g containing gm, where
    // "big" goes; the fota variant names g as its group.
    write_text(root + "/config/partition/l.json", R"({"name": "l", "partitions": [{"name": "nor0", "format": "flash",
        "partitions": [{"name": "px", "size": "0"}, {"name": "g", "format": "part", "size": "0",
                        "partitions": [{"name": "gm", "size": "0"}]}]}]})");
    // Collects the variant list as comma-joined JSON objects, one per kind, each using the
    // template of the same name; e.g. after two kinds it is {"name": "aggr", "template": "aggr"},
    // {"name": "lzma", "template": "lzma"}.
    std::string variants;
    for (const Kind& kind : KINDS) {
        write_text(root + "/config/template/" + kind.name + ".json",
                   std::string(R"({"name": ")") + kind.name + R"(", "values": {}, "images": [
                       {"name": "partition", "io": "in", "format": "raw", "image": "partition.bin"},
                       {"name": "big", "io": "in", "format": "raw", "image": "big.bin"}, )" +
                       kind.images + R"(], "commands": [
                       {"command": "partition", "group": "0", "type": "image", "name": "partition"},
                       {"command": "flash", "group": "1", "type": "image", "name": "x", "partition": "px"},
                       {"command": "flash", "group": "1", "type": "image", "name": "big", "partition": "gm"}]})");
        variants += std::string(variants.empty() ? "" : ", ") + R"({"name": ")" + kind.name + R"(", "template": ")" +
                    kind.name + "\"" + (std::string(kind.name) == "fota" ? R"(, "fota": ["g"])" : "") + "}";
    }
    write_text(root + "/config/product/p.json", R"({"name": "p", "template": "aggr", "layout": "l", "keyAlg": "none",
        "flashes": [{"name": "nor0", "flash": "nor", "port": "QSPI"}], "variants": [)" + variants + "]}");
    write_text(root + "/images/partition.bin", "table");
    write_text(root + "/images/small.bin", "small");
    // ftruncate on an empty file gives one of size bytes that reads as zeros, so no input data is
    // written even for large --size.
    int fd = open((root + "/images/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || close(fd) != 0) {
        fprintf(stderr, "cannot make the big image\n");
        exit(2);
    }
}

// In the child: the image step of one kind; "RESULT ok before peak image seconds".
int run_child(const std::string& root, const Kind& kind)
{
    // The engine's stdout is dropped; only stderr, which the parent has put on the pipe, carries
    // the RESULT line.
    if (!freopen("/dev/null", "w", stdout))
        return 2;
    ReleaseConfigSet set;
    if (!release_load_config(root, set))
        return 2;
    ReleaseGenerateArgs args;
    args.product = "p";
    args.variant = kind.name;
    ReleaseConfig config(set);
    // A failure here returns before any RESULT line is printed, which the parent shows as FAILED.
    if (!release_prepare_config(args, config))
        return 2;
    // VmHWM is the process's resident high-water mark, so taking it after the configuration is
    // loaded makes the configuration part of the baseline; peak minus before is what the image
    // step added.
    uint64_t before = status_kib("VmHWM");
    Clock::time_point start = Clock::now();
    bool ok = release_process_images(config);
    double seconds = seconds_since(start);
    uint64_t peak = status_kib("VmHWM");
    uint64_t size = release_image_size(config, kind.image);
    // Fields are the success flag, baseline KiB, peak KiB, image size in bytes and seconds; the
    // sscanf in main reads them in this order.
    fprintf(stderr, "RESULT %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %.2f\n", ok ? 1 : 0, before, peak, size, seconds);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t mib = 256;
    bool keep = false;
    OptionParser parser;
    parser.number("--size", mib, "MiB");
    parser.flag("--keep", keep);
    if (!parser.parse(argc, argv))
        return 2;
    std::string root = make_temp_folder("bench-release-");
    if (root.empty())
        return 2;
    build_tree(root, mib << 20);
    printf("image step memory, one %" PRIu64 " MiB input, pieces of %zu KiB\n", mib, RELEASE_IMAGE_PIECE >> 10);
    printf("%-8s %10s %12s %12s %9s %7s\n", "kind", "image MiB", "baseline MiB", "added MiB", "seconds", "target");
    int status = 0;
    for (const Kind& kind : KINDS) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return 2;
        // Flushed before fork so the child does not inherit the buffered table header and print it
        // a second time when its stdout is reopened.
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            dup2(pipe_fds[1], STDERR_FILENO);
            close(pipe_fds[0]);
            // _exit leaves the child without running exit handlers or flushing stdio buffers
            // copied from the parent.
            _exit(run_child(root, kind));
        }
        // The parent's write end must be closed, or read would never see end of file after the
        // child exits.
        close(pipe_fds[1]);
        char text[4096] = {};
        size_t got = 0;
        ssize_t n;
        // Reads until end of file or 4095 bytes; the zeroed buffer keeps the text terminated for
        // strstr.
        while (got + 1 < sizeof text && (n = read(pipe_fds[0], text + got, sizeof text - 1 - got)) > 0)
            got += static_cast<size_t>(n);
        close(pipe_fds[0]);
        // The exit status is not used: success comes only from the RESULT line.
        waitpid(child, nullptr, 0);
        int ok = 0;
        uint64_t before = 0, peak = 0, size = 0;
        double seconds = 0;
        const char* line = strstr(text, "RESULT ");
        if (!line || sscanf(line, "RESULT %d %" SCNu64 " %" SCNu64 " %" SCNu64 " %lf", &ok, &before, &peak, &size,
                            &seconds) != 5)
            ok = 0;
        // Clamped at zero should peak fall below before; KiB to MiB, e.g. before 30720 and peak
        // 61440 give 30.0 MiB added.
        double added = static_cast<double>(peak - std::min(peak, before)) / 1024;
        bool within = ok && added < static_cast<double>(TARGET_MIB);
        printf("%-8s %10.1f %12.1f %12.1f %9.2f %7s\n", kind.name, static_cast<double>(size) / (1 << 20),
               static_cast<double>(before) / 1024, added, seconds,
               !ok ? "FAILED" : within ? "ok" : "ABOVE");
        // Any failed or over-target kind makes the exit status 1.
        if (!within)
            status = 1;
    }
    printf("target: the image step adds less than %" PRIu64 " MiB whatever the image size\n", TARGET_MIB);
    if (!keep)
        std::filesystem::remove_all(root);
    return status;
}
