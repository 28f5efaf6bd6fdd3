// Downloads through the engine (libovrix.so by dlopen) to simulated boards on
// umockdev ports, against raw bytes pushed through the same kind of port in
// the same run. Runs under umockdev-wrapper.
//
//   bench_download [--size MiB] [--devices N] [--multi-size MiB]
//                  [--memory-size MiB] [--memory-devices N] [--batches N]
//                  [--chunk MiB] [--repeat N] [--readers N] [--no-scale]
//                  [--no-memory] [--loop-library PATH]
//
// Raw and engine runs take --repeat turns in pairs (a raw turn, then the
// engine's); a ratio is the median of the paired turns' ratios, so that a
// stall of the machine in one turn does not decide it. One device runs two
// plans, framed and fast: one image of --size MiB, and two images (a raw one
// and a sparse one, two_image_recipe.h) of --size MiB together, timed from the
// first data byte of the first to the last of the second; the single-device
// pairs alternate in which goes first. The raw baseline is measured twice:
// with blocking writes, which sleep in the kernel until the terminal takes
// more, and with a non-blocking descriptor that waits for room in poll.
// Beside them, each single-device raw turn also times a blocking writer that
// sends the image's bytes from a file, read 256 KiB at a time into one
// buffer, as the engine sends its cache file (the baseline writers send one
// hot block). The simulated boards are read by --readers threads (default:
// one per core), and the raw aggregate is shown for 1 to 40 ports, so that
// the rig is seen not to set the pace.
// Rates are payload bytes over the data phase as the boards see it (first
// "download:" to the last data byte); "whole" runs from the plug to the final
// status. The boards count data instead of keeping it. The engine's user CPU
// is the process's less the boards' reader threads and the main thread.
// Memory figures come from child processes (this program with --memory-child)
// so that each peak holds only its run: one batch of --memory-devices boards,
// and --batches successive batches of --devices boards in one engine session,
// the peak of each batch measured apart. With --loop-library (which
// run_download_bench.sh passes), each twenty-device round also runs the
// engine library at PATH (the one whose loop thread carried every device's
// data) in a child process (--many-child) on its own boards: the baseline
// that the twenty devices' aggregate is judged against.
#include "bench_support.h"
#include "download_package.h"
#include "download_print.h"
#include "scenarios.h"

#include <cstdio>

namespace {

struct Turns {
    OneDeviceTurns one_image;
    OneDeviceTurns two_images;
    ManyDevices many;
};

// Every turn of the rig; false where the run's files cannot be made.
bool run_turns(const DownloadOptions& options, Turns& turns)
{
    uint64_t one = options.size_mib * MIB;
    RunFiles files(one, options.multi_size_mib * MIB);
    if (!files.ready())
        return false;
    Rig rig(options);
    if (options.scale)
        print_scaling(rig);
    std::vector<OneDevicePlan> plans = {{files.one, turns.one_image}, {files.two, turns.two_images}};
    for (uint64_t round = 0; round < options.repeats; ++round) {
        one_device_round(rig, plans, round, one, files.image_fd);
        report_one_image_turn(turns.one_image, round);
        report_two_images_turn(turns.two_images, round);
    }
    for (uint64_t round = 0; round < options.repeats; ++round)
        many_devices_round(rig, turns.many, files.multi, round);
    print_one_image_spreads(turns.one_image);
    print_two_images_spreads(turns.two_images);
    print_many_spreads(turns.many);
    return true;
}

bool all_succeeded(const Turns& turns)
{
    for (const Pairs* pairs : {&turns.one_image.framed, &turns.one_image.fast, &turns.two_images.framed,
                               &turns.two_images.fast, &turns.many.pairs})
        if (!median_run(pairs->engine).ok)
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    DownloadOptions options;
    if (!parse_download_options(argc, argv, options))
        return 2;
    if (!devsim::Testbed::available()) {
        fprintf(stderr, "bench_download needs umockdev-wrapper\n");
        return 2;
    }
    if (options.memory_child)
        return memory_child(options);
    if (options.batch_child)
        return batch_child(options);
    if (options.many_child)
        return loop_path_child(options);

    Turns turns;
    if (!run_turns(options, turns))
        return 1;
    print_download_header();
    print_one_image_rows(turns.one_image, options);
    print_two_images_rows(turns.two_images, options);
    print_many_row(turns.many, options);
    print_from_file(turns.one_image);
    print_many_summary(turns.many, options);
    if (options.memory) {
        print_memory(options);
        print_batches(options);
    }
    return all_succeeded(turns) ? 0 : 1;
}
