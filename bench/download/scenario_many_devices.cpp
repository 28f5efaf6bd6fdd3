/*
 * Runs and reports the many-devices scenario: each round takes fresh rig ports for a raw turn and
 * an engine turn, with --loop-library also runs the loop-path engine in a child, logs the round,
 * and the summary prints medians against the targets.
 */
#include "bench_board.h"
#include "bench_support.h"
#include "download_print.h"
#include "scenarios.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

void many_devices_round(Rig& rig, ManyDevices& many, const std::string& package, uint64_t round)
{
    const DownloadOptions& options = rig.options();
    uint64_t bytes = options.multi_size_mib * MIB;
    int devices = options.devices;
    // The raw turn takes two ports per device, one for a blocking and one for a polling writer,
    // then the engine takes its own devices ports, so no turn writes to a port another turn used.
    many.pairs.raw.push_back(raw_turn(rig.bed(), rig.take_ports(2 * devices), devices, bytes));
    many.pairs.engine.push_back(
        engine_rate(rig.bed(), package, rig.take_ports(devices), devices, FRAMED_VERSION, options, bytes));
    if (!options.loop_library.empty())
        many.loop_path.push_back(loop_path_turn(options));
    // Progress goes to stderr, leaving stdout for the tables.
    fprintf(stderr, "turn %" PRIu64 ": %d ports raw %.1f, polled raw %.1f, engine %.1f MiB/s", round + 1, devices,
            mib_per_s(many.pairs.raw.back().blocking), mib_per_s(many.pairs.raw.back().polling),
            mib_per_s(many.pairs.engine.back().rate));
    if (!many.loop_path.empty())
        fprintf(stderr, ", loop-path engine %.1f MiB/s", mib_per_s(many.loop_path.back().rate));
    fprintf(stderr, "\n");
}

void print_many_spreads(const ManyDevices& many)
{
    print_spread("many", many.pairs.engine);
    if (!many.loop_path.empty())
        print_spread("loop-path", many.loop_path);
}

void print_many_row(const ManyDevices& many, const DownloadOptions& options)
{
    print_row(std::to_string(options.devices) + " devices framed, " + std::to_string(options.multi_size_mib) +
                  " MiB each",
              many.pairs, 0.8);
}

void print_many_summary(const ManyDevices& many, const DownloadOptions& options)
{
    printf("(%u cores, %d reader threads in the rig)\n", std::thread::hardware_concurrency(), reader_count(options));
    EngineRun aggregate = median_run(many.pairs.engine);
    if (many.loop_path.empty())
        printf("%d devices: %.1f MiB/s; the loop-thread data path (target 3 times it) runs beside it only with\n"
               "--loop-library\n",
               options.devices, mib_per_s(aggregate.rate));
    else
        print_loop_path(many, options.devices);
    // The polled raw writer's user CPU per GB stands for what the writes alone cost; subtracting
    // it from the engine's leaves the engine's own work, so 0.42 minus 0.15 gives 0.27 s per GB.
    double writes = many.pairs.raw_median(&Raw::polling_user);
    printf("engine user CPU, %d devices: %.2f s per GB (target 0.50)  %s; of it the writes' own cost as the polled\n"
           "raw writer pays it (libc, umockdev's preload): %.2f, the engine's own work: %.2f\n",
           options.devices, aggregate.user_per_gb, aggregate.user_per_gb <= 0.5 ? "ok" : "ABOVE", writes,
           aggregate.user_per_gb - writes);
}
