/*
 * Runs one round of single-device turns for each plan, in both framed and fast modes, with each
 * engine turn right after a raw turn of its own. It also prints the turns' spreads and table rows.
 * Every turn takes fresh ports from the rig.
 */
#include "one_device_rounds.h"

#include "bench_board.h"
#include "download_print.h"

#include <algorithm>

namespace {

// One pending turn: where its results go, the board version to plug, and the package to flash.
struct ModeTurn {
    Pairs* pairs;
    const char* version;
    const std::string* package;
};

}  // namespace

void one_device_round(Rig& rig, const std::vector<OneDevicePlan>& plans, uint64_t round, uint64_t bytes, int source)
{
    std::vector<ModeTurn> turns;
    for (const OneDevicePlan& plan : plans) {
        // These are pointers into plan.turns and plan.package, so both must outlive the round.
        turns.push_back({&plan.turns.framed, FRAMED_VERSION, &plan.package});
        turns.push_back({&plan.turns.fast, FAST_VERSION, &plan.package});
    }
    // For example, two plans A and B run A-framed, A-fast, B-framed, B-fast on round 0 and the
    // reverse order on round 1.
    if (round % 2 == 1)
        std::reverse(turns.begin(), turns.end());
    for (const ModeTurn& turn : turns) {
        // The raw turn takes three ports, one per raw writer, even when no from-file run happens.
        turn.pairs->raw.push_back(raw_turn(rig.bed(), rig.take_ports(3), 1, bytes, source));
        // Each engine turn gets its own port and a new engine session.
        turn.pairs->engine.push_back(
            engine_rate(rig.bed(), *turn.package, rig.take_ports(1), 1, turn.version, rig.options(), bytes));
    }
}

void print_mode_spreads(const OneDeviceTurns& turns, const std::string& prefix)
{
    print_spread((prefix + "framed").c_str(), turns.framed.engine);
    print_spread((prefix + "fast").c_str(), turns.fast.engine);
}

void print_mode_rows(const OneDeviceTurns& turns, const std::string& what, uint64_t size_mib, double framed_target,
                     double fast_target)
{
    std::string size = std::to_string(size_mib) + " MiB";
    print_row(what + " framed, " + size, turns.framed, framed_target);
    print_row(what + " fast, " + size, turns.fast, fast_target);
}
