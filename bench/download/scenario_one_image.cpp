/*
 * Prints the one-device, one-image scenario: a per-turn line on stderr, spreads and rows for the
 * framed and fast modes, and the writer sending from the image's file beside them.
 */
#include "download_print.h"
#include "scenarios.h"

#include <cinttypes>
#include <cstdio>

void report_one_image_turn(const OneDeviceTurns& turns, uint64_t round)
{
    // Reads the latest turn of each list, so both modes must have recorded a turn before this
    // runs.
    const Raw& framed = turns.framed.raw.back();
    const Raw& fast = turns.fast.raw.back();
    fprintf(stderr,
            "turn %" PRIu64 ": raw %.1f / %.1f, polled raw %.1f / %.1f, raw from the file %.1f / %.1f, "
            "framed %.1f, fast %.1f MiB/s\n",
            round + 1, mib_per_s(framed.blocking), mib_per_s(fast.blocking), mib_per_s(framed.polling),
            mib_per_s(fast.polling), mib_per_s(framed.from_file), mib_per_s(fast.from_file),
            mib_per_s(turns.framed.engine.back().rate), mib_per_s(turns.fast.engine.back().rate));
}

void print_one_image_spreads(const OneDeviceTurns& turns)
{
    print_mode_spreads(turns, "");
}

void print_one_image_rows(const OneDeviceTurns& turns, const DownloadOptions& options)
{
    print_mode_rows(turns, "1 device", options.size_mib, 0.8, 0.9);
}

void print_from_file(const OneDeviceTurns& turns)
{
    // The file writer's printed rate is the median over the fast mode's raw turns only.
    printf("beside the baseline, a blocking writer sending the image's bytes from its file, read 256 KiB at a time,\n"
           "as the engine sends its cache file: %.1f MiB/s; framed %.3f, fast %.3f of it\n",
           mib_per_s(turns.fast.raw_median(&Raw::from_file)), turns.framed.ratio(&Raw::from_file),
           turns.fast.ratio(&Raw::from_file));
}
