/*
 * Prints how raw throughput grows with the port count, each figure the median of three turns.
 */
#include "bench_support.h"
#include "download_print.h"
#include "scenarios.h"

#include <cstdio>

void print_scaling(Rig& rig)
{
    static const int COUNTS[] = {1, 5, 10, 20, 40};
    uint64_t size_mib = rig.options().multi_size_mib;
    printf("\n%-30s %10s %10s %12s\n", "raw ports (MiB each)", "blocking", "polled", "per port");
    for (int count : COUNTS) {
        Pairs pairs;
        for (int turn = 0; turn < 3; ++turn)
            pairs.raw.push_back(raw_turn(rig.bed(), rig.take_ports(2 * count), count, size_mib * MIB));
        printf("%-30s %10.1f %10.1f %12.1f\n",
               (std::to_string(count) + " ports, " + std::to_string(size_mib) + " MiB").c_str(),
               mib_per_s(pairs.raw_median(&Raw::blocking)), mib_per_s(pairs.raw_median(&Raw::polling)),
               mib_per_s(pairs.raw_median(&Raw::blocking)) / count);
    }
}
