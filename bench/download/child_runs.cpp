/*
 * Runs one flashing batch in a child process of this program and reads its figures back in the
 * parent, so that each peak resident size covers that run alone. The parent builds the command
 * with child_command and starts it through run_one_child. The child, in run_child, builds a
 * package, flashes it and prints one "RUN" line, which run_one_child parses. peak_kib and
 * reset_peak read or clear the process's high-water mark through /proc.
 */
#include "child_runs.h"

#include "bench_board.h"
#include "bench_support.h"
#include "download_package.h"
#include "engine_session.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>

std::string child_command(const char* mode, int devices, const DownloadOptions& options)
{
    // The program path is single-quoted for the shell that popen starts. The reader count is
    // passed already resolved by reader_count, so the child uses the parent's count.
    return "'" + self_path() + "' " + mode + " --devices " + std::to_string(devices) + " --memory-size " +
           std::to_string(options.memory_size_mib) + " --multi-size " + std::to_string(options.multi_size_mib) +
           " --chunk " + std::to_string(options.chunk_mib) + " --batches " + std::to_string(options.batches) +
           " --readers " + std::to_string(reader_count(options));
}

int run_child(const DownloadOptions& options, uint64_t image_mib)
{
    uint64_t image = image_mib * MIB;
    std::string package = make_package(image);
    if (package.empty())
        return 1;
    devsim::Testbed bed(reader_count(options));
    uint64_t before = status_kib("VmRSS");
    EngineRun run = engine_rate(bed, package, 0, options.devices, FRAMED_VERSION, options, image);
    uint64_t peak = peak_kib();
    remove_package(package);
    // The five fields go in the order that run_one_child's sscanf expects; changing one side alone
    // makes every parse fail and every run read as failed.
    printf("RUN %d %" PRIu64 " %" PRIu64 " %.0f %.3f\n", run.ok ? 1 : 0, before, peak, run.rate, run.user_per_gb);
    return run.ok ? 0 : 1;
}

ChildRun run_one_child(const std::string& command)
{
    ChildRun result;
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return result;
    char line[256];
    while (fgets(line, sizeof line, child)) {
        int ok = 0;
        // Only a line that matches all five fields counts, and other output is skipped. A later
        // RUN line overwrites an earlier one.
        if (sscanf(line, "RUN %d %" SCNu64 " %" SCNu64 " %lf %lf", &ok, &result.before_kib, &result.peak_kib,
                   &result.rate, &result.user_per_gb) == 5)
            result.ok = ok == 1;
    }
    // A nonzero exit status fails the run even after a RUN line reported 1.
    result.ok = pclose(child) == 0 && result.ok;
    return result;
}

uint64_t peak_kib()
{
    return status_kib("VmHWM");
}

void reset_peak()
{
    std::ofstream out("/proc/self/clear_refs");
    // On Linux, writing "5" to clear_refs resets VmHWM to the current resident size.
    out << "5";
}
