/*
 * Reports the two-image scenario through the shared per-mode printers, prefixing its spreads with
 * "two images " and passing 0.85 for both modes' rows.
 */
#include "download_print.h"
#include "scenarios.h"

#include <cinttypes>
#include <cstdio>

void report_two_images_turn(const OneDeviceTurns& turns, uint64_t round)
{
    // Logs only the blocking raw rates beside the engine's, one line per turn.
    fprintf(stderr, "turn %" PRIu64 ": two images: raw %.1f / %.1f, framed %.1f, fast %.1f MiB/s\n", round + 1,
            mib_per_s(turns.framed.raw.back().blocking), mib_per_s(turns.fast.raw.back().blocking),
            mib_per_s(turns.framed.engine.back().rate), mib_per_s(turns.fast.engine.back().rate));
}

void print_two_images_spreads(const OneDeviceTurns& turns)
{
    print_mode_spreads(turns, "two images ");
}

void print_two_images_rows(const OneDeviceTurns& turns, const DownloadOptions& options)
{
    print_mode_rows(turns, "2 images", options.size_mib, 0.85, 0.85);
}
