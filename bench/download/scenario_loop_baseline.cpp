/*
 * Runs the loop-thread engine as the many-devices baseline: a child process loads that library and
 * reports its rate, and the summary sets the engine and the raw ports against it round by round.
 */
#include "bench_support.h"
#include "child_runs.h"
#include "download_print.h"
#include "scenarios.h"

#include <cstdio>

int loop_path_child(const DownloadOptions& options)
{
    return run_child(options, options.multi_size_mib);
}

EngineRun loop_path_turn(const DownloadOptions& options)
{
    // The library path goes in single quotes as an environment setting ahead of the child's
    // command line.
    ChildRun child = run_one_child("OVRIX_LIBRARY='" + options.loop_library + "' " +
                                   child_command("--many-child", options.devices, options));
    EngineRun run;
    run.ok = child.ok;
    run.rate = child.rate;
    run.user_per_gb = child.user_per_gb;
    return run;
}

void print_loop_path(const ManyDevices& many, int devices)
{
    std::vector<double> engine_ratios;
    std::vector<double> raw_ratios;
    // Only rounds present in both lists are paired, and each ratio is taken within its own round;
    // the printed figures are medians of those ratios, not ratios of medians.
    for (size_t i = 0; i < many.pairs.engine.size() && i < many.loop_path.size(); ++i) {
        engine_ratios.push_back(ratio_of(many.pairs.engine[i].rate, many.loop_path[i].rate));
        raw_ratios.push_back(ratio_of(many.pairs.raw[i].blocking, many.loop_path[i].rate));
    }
    EngineRun aggregate = median_run(many.pairs.engine);
    EngineRun loop = median_run(many.loop_path);
    double ratio = median(engine_ratios);
    const char* verdict = !loop.ok ? "FAILED" : ratio >= 3 ? "ok" : "BELOW";
    printf("%d devices: %.1f MiB/s, %.2f times the loop-thread data path (target 3)  %s;\n"
           "the loop-path engine in the same rounds: %.1f MiB/s, user CPU %.2f s per GB; the raw %d ports\n"
           "themselves: %.2f times it (ratios: medians of the rounds')\n",
           devices, mib_per_s(aggregate.rate), ratio, verdict, mib_per_s(loop.rate), loop.user_per_gb, devices,
           median(raw_ratios));
}
