// Paired turns: each round's raw turn and the engine's turn after it. A
// ratio is the median of the rounds' ratios, so that a stall of the machine
// in one turn does not decide it.
#pragma once

#include "engine_session.h"
#include "raw_writers.h"

#include <vector>

// `rate` over `baseline`, 0 without a baseline.
double ratio_of(double rate, double baseline);

// The median turn; a failed turn fails the whole.
EngineRun median_run(const std::vector<EngineRun>& runs);

struct Pairs {
    std::vector<Raw> raw;
    std::vector<EngineRun> engine;

    // The median of one raw figure.
    double raw_median(double Raw::*figure) const;
    // The median of the engine's rate over the raw `baseline`, round by round.
    double ratio(double Raw::*baseline) const;
};
