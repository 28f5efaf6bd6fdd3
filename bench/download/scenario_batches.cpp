/*
 * Measures memory over successive batches in one engine session: a --batch-child child flashes
 * each batch on fresh ports and prints a BATCH line with its peak and resident KiB, and the parent
 * parses those lines and compares each peak with the first's.
 */
#include "bench_board.h"
#include "bench_support.h"
#include "child_runs.h"
#include "download_package.h"
#include "scenarios.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

struct BatchResult {
    bool ok = false;
    std::vector<uint64_t> peaks_kib;
    std::vector<uint64_t> after_kib;
};

BatchResult run_batch_child(const DownloadOptions& options)
{
    BatchResult result;
    FILE* child = popen(child_command("--batch-child", options.devices, options).c_str(), "r");
    if (!child)
        return result;
    char line[256];
    // Starts true so that each BATCH line can only lower it; lines in any other form are skipped.
    result.ok = true;
    while (fgets(line, sizeof line, child)) {
        uint64_t batch = 0;
        int ok = 0;
        uint64_t peak = 0;
        uint64_t after = 0;
        double rate = 0;
        if (sscanf(line, "BATCH %" SCNu64 " %d %" SCNu64 " %" SCNu64 " %lf", &batch, &ok, &peak, &after, &rate) ==
            5) {
            result.ok = result.ok && ok == 1;
            result.peaks_kib.push_back(peak);
            result.after_kib.push_back(after);
        }
    }
    // The run passes only if the child exits with status 0, every BATCH line reported success and
    // there is one line per requested batch.
    result.ok = pclose(child) == 0 && result.ok && result.peaks_kib.size() == options.batches;
    return result;
}

}  // namespace

int batch_child(const DownloadOptions& options)
{
    uint64_t image = options.memory_size_mib * MIB;
    std::string package = make_package(image);
    if (package.empty())
        return 1;
    bool ok = true;
    {
        // Scoped to this block so the testbed and engine are gone before the package file is
        // removed.
        devsim::Testbed bed(reader_count(options));
        EngineSession engine(package);
        ok = engine.ready();
        for (uint64_t batch = 0; ok && batch < options.batches; ++batch) {
            reset_peak();
            // Ports start at batch * devices: with 20 devices batch 2 takes ports 40 to 59, so no
            // batch reuses another's ports.
            EngineRun run = batch_rate(engine, bed, static_cast<int>(batch) * options.devices, options.devices,
                                       FRAMED_VERSION, options, image);
            ok = run.ok;
            printf("BATCH %" PRIu64 " %d %" PRIu64 " %" PRIu64 " %.0f\n", batch + 1, ok ? 1 : 0, peak_kib(),
                   status_kib("VmRSS"), run.rate);
            fflush(stdout);
        }
    }
    remove_package(package);
    return ok ? 0 : 1;
}

void print_batches(const DownloadOptions& options)
{
    BatchResult batches = run_batch_child(options);
    printf("\n%zu batches of %d devices, %" PRIu64 " MiB, one session: peak MiB of each batch (after it)\n",
           batches.peaks_kib.size(), options.devices, options.memory_size_mib);
    for (size_t i = 0; i < batches.peaks_kib.size(); ++i)
        printf("  %zu: %.1f (%.1f)\n", i + 1, static_cast<double>(batches.peaks_kib[i]) / 1024,
               static_cast<double>(batches.after_kib[i]) / 1024);
    if (!batches.peaks_kib.empty()) {
        uint64_t highest = *std::max_element(batches.peaks_kib.begin(), batches.peaks_kib.end());
        // Peaks of 400000 and 432000 KiB give 1.080, within the 1.10 target; a failed run prints
        // FAILED whatever the ratio.
        double growth = static_cast<double>(highest) / static_cast<double>(batches.peaks_kib.front());
        printf("highest peak / first batch's: %.3f (target 1.10)  %s\n", growth,
               !batches.ok ? "FAILED" : growth <= 1.10 ? "ok" : "ABOVE");
    }
}
