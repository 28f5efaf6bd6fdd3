#include "download_print.h"

#include "bench_support.h"

#include <cstdio>

namespace {

std::string goal_text(double target)
{
    return target > 0 ? std::to_string(target).substr(0, 4) : "-";
}

}  // namespace

double mib_per_s(double rate)
{
    return rate / static_cast<double>(MIB);
}

// MiB/s: the data phase at the boards; whole: from the plug to the final
// status; blocking and polled: the two raw writers, each with the median
// ratio of the paired turns; user/GB: the engine's user CPU seconds per GB;
// writes: the polled raw writer's per GB in the same turns; own: the rest.
void print_download_header()
{
    printf("\n%-30s %8s %8s %8s %6s %8s %6s %6s %-6s %7s %7s %7s\n", "download", "MiB/s", "whole", "blocking",
           "ratio", "polled", "ratio", "target", "", "user/GB", "writes", "own");
}

void print_row(const std::string& what, const Pairs& pairs, double target)
{
    EngineRun run = median_run(pairs.engine);
    double ratio = pairs.ratio(&Raw::blocking);
    const char* verdict = !run.ok ? "FAILED" : target <= 0 || ratio >= target ? "ok" : "BELOW";
    double writes = pairs.raw_median(&Raw::polling_user);
    printf("%-30s %8.1f %8.1f %8.1f %6.3f %8.1f %6.3f %6s %-6s %7.2f %7.2f %7.2f\n", what.c_str(),
           mib_per_s(run.rate), mib_per_s(run.plug_rate), mib_per_s(pairs.raw_median(&Raw::blocking)), ratio,
           mib_per_s(pairs.raw_median(&Raw::polling)), pairs.ratio(&Raw::polling), goal_text(target).c_str(), verdict,
           run.user_per_gb, writes, run.user_per_gb - writes);
}

void print_spread(const char* what, const std::vector<EngineRun>& runs)
{
    fprintf(stderr, "%s turns:", what);
    for (const EngineRun& run : runs)
        fprintf(stderr, " %.1f", mib_per_s(run.rate));
    fprintf(stderr, " MiB/s\n");
}
