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
    ChildRun child = run_one_child("OVRIX_LIBRARY='" + options.loop_library + "' " +
                                   child_command("--many-child", options.devices, options));
    EngineRun run;
    run.ok = child.ok;
    run.rate = child.rate;
    run.user_per_gb = child.user_per_gb;
    return run;
}

void print_loop_path(const std::vector<EngineRun>& engine, const std::vector<EngineRun>& loop_path, int devices)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < engine.size() && i < loop_path.size(); ++i)
        ratios.push_back(ratio_of(engine[i].rate, loop_path[i].rate));
    EngineRun loop = median_run(loop_path);
    printf("loop-path engine in the same rounds, %d devices: %.1f MiB/s, user CPU %.2f s per GB%s;\n"
           "this engine / loop-path engine: %.2f (median of the rounds' ratios)\n",
           devices, mib_per_s(loop.rate), loop.user_per_gb, loop.ok ? "" : " (FAILED)", median(ratios));
}
