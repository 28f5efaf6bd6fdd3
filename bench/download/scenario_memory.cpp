/*
 * Measures peak memory in a child run of --memory-devices devices and prints it against a 512 MiB
 * target.
 */
#include "child_runs.h"
#include "download_print.h"
#include "scenarios.h"

#include <algorithm>
#include <cstdio>

int memory_child(const DownloadOptions& options)
{
    return run_child(options, options.memory_size_mib);
}

void print_memory(const DownloadOptions& options)
{
    ChildRun memory = run_one_child(child_command("--memory-child", options.memory_devices, options));
    // The min keeps a before figure above the peak from wrapping the unsigned difference; peak
    // 300000 KiB and before 50000 KiB give 244.1 engine MiB.
    double engine_mib = static_cast<double>(memory.peak_kib - std::min(memory.peak_kib, memory.before_kib)) / 1024;
    printf("\n%-34s %10s %10s %10s %7s\n", "memory", "peak MiB", "before MiB", "engine MiB", "target");
    // The verdict weighs the whole process peak, not the engine share.
    printf("%-34s %10.1f %10.1f %10.1f %7d  %s\n",
           (std::to_string(options.memory_devices) + " devices, " + std::to_string(options.memory_size_mib) +
            " MiB image").c_str(),
           static_cast<double>(memory.peak_kib) / 1024, static_cast<double>(memory.before_kib) / 1024, engine_mib,
           512, !memory.ok ? "FAILED" : memory.peak_kib < 512 * 1024 ? "ok" : "ABOVE");
    printf("(aggregate rate during the memory run: %.1f MiB/s)\n", mib_per_s(memory.rate));
}
