// One device's paired turns in both modes, for each of the single-device
// plans, in rounds.
#pragma once

#include "paired_turns.h"
#include "rig.h"

#include <cstdint>
#include <string>
#include <vector>

// One plan's turns: framed and fast.
struct OneDeviceTurns {
    Pairs framed;
    Pairs fast;
};

// Both modes' spreads on stderr, "<prefix>framed turns: ...".
void print_mode_spreads(const OneDeviceTurns& turns, const std::string& prefix);

// Both modes' rows, "<what> framed, <size> MiB", each with its target.
void print_mode_rows(const OneDeviceTurns& turns, const std::string& what, uint64_t size_mib, double framed_target,
                     double fast_target);

// A plan's package and where its turns go.
struct OneDevicePlan {
    const std::string& package;
    OneDeviceTurns& turns;
};

// One round of turns of `bytes`: framed and fast for each plan, each engine
// turn right after a raw turn of its own (with the writer from the image's
// file `source`). The turns go in order on even rounds and backwards on odd
// ones, so that none keeps the same place.
void one_device_round(Rig& rig, const std::vector<OneDevicePlan>& plans, uint64_t round, uint64_t bytes,
                      int source);
