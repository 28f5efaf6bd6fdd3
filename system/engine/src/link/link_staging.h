// The buffers that data frames are staged in on their way to a port: taken
// by a download when it first frames data, given back when it ends, and
// kept for the next download until the last link has closed.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the largest frame of any payload a device may ask for.
constexpr size_t LINK_STAGING_SIZE = 256 * 1024;

// The sender's staging of one session (download thread).
struct SmuxStaging {
    uint8_t* buffer = nullptr;     // LINK_STAGING_SIZE bytes from the pool, or null
    size_t used = 0;               // bytes staged, not yet written
    size_t write_length = 0;       // bytes of the current write of at most max write size
    size_t open_frame_bytes = 0;   // source bytes in the type-4 frame being staged
    bool frame_open = false;
    bool port_failed = false;      // a write failed: the rest goes nowhere
    uint32_t data_phase = 0;       // the phase the staged bytes belong to
};

// Any thread.
uint8_t* link_staging_take();
void link_staging_give(uint8_t* buffer);
// Frees the buffers no download holds and hands the allocator's free memory
// back to the system.
void link_staging_trim();
// Buffers held by downloads and kept for the next ones.
size_t link_staging_count();
