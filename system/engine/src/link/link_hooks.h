// What the link asks of the layers above it beyond each session's port,
// handed in by link_layer_init: in the engine the device manager's log lines,
// the download thread and the monotonic clock; in a test harness its own.
#pragma once

#include "link/link_run.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct LinkHooks {
    // Any thread (a download thread's lines too): the port's name and
    // location; false for an unknown connection.
    bool (*describe)(int connection_id, std::string& path, std::string& location);
    // Any thread: one log line of a device (with its line end).
    void (*log)(int connection_id, const std::string& line);
    // The download thread's body: runs the download of `run` and says how it
    // ended; the link makes the device's status of that.
    LinkRunOutcome (*download_main)(const LinkRun& run);
    // Any thread: milliseconds of a monotonic clock.
    uint64_t (*now_ms)();
};

// Any thread (installed before the first session opens).
const LinkHooks& link_hooks();

// Any thread: a device line built from a format.
void link_log(int connection_id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Any thread: the device's port name, for lines that name it.
std::string link_device_path(int connection_id);
