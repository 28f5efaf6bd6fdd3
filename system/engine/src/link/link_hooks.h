// What the link asks of the layers above it, handed in by link_layer_init:
// in the engine the device manager, the download thread and the monotonic
// clock; in a test harness its own.
#pragma once

#include "core/port_writer.h"
#include "link/link_run.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct LinkHooks {
    // Loop thread: the bytes reach the port after the ones written before;
    // the writer calls link_write_done once they have gone out or are dropped.
    void (*write)(int connection_id, const void* bytes, size_t length);
    // Loop thread: the port's writer for the download thread; null when none.
    std::shared_ptr<PortWriter> (*writer)(int connection_id);
    // Loop thread: the link asks for the port's close, its status and
    // progress changes, and a plain serial device's restart.
    void (*disconnect)(int connection_id);
    void (*set_status)(int connection_id, const std::string& status);
    void (*clear_triggered)(int connection_id);
    void (*emulate_restart)(int connection_id);
    void (*progress)(int connection_id, int percent);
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
