// The raw baseline: bytes pushed through the same kind of port as the
// engine's, with no protocol, by one writer thread per port.
#pragma once

#include "devsim/devsim.h"

#include <cstdint>

// Raw rates of one turn, and the polled writer's user CPU per GB: what the
// writes themselves cost in user space (libc and umockdev's preload). With a
// source file, also the blocking writer sending that file's bytes.
struct Raw {
    double blocking = 0;
    double polling = 0;
    double polling_user = 0;
    double from_file = 0;
};

// A blocking and a polling writer on each of `count` ports, each pushing
// `bytes` from one hot block, and with `source`, a blocking writer sending
// that file's bytes. Takes 2 * count ports from `first`, 3 * count with a
// source.
Raw raw_turn(devsim::Testbed& bed, int first, int count, uint64_t bytes, int source = -1);
