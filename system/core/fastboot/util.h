// Per-thread error text of the fastboot layer, fatal errors and time.
#pragma once

#include <stdexcept>
#include <string>

// The last failure of the fastboot layer or a transport on this thread;
// created empty on first use, replaced by every failure.
std::string& fastboot_error();
std::string fastboot_error_copy();
void fastboot_error_free();
// printf-style replacement of the thread's error text.
void fastboot_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Thrown by fatal_error; the download thread catches it and ends the
// device's run as failed.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes "error: <message>\n" to stderr, keeps the message as the thread's
// error text and ends the current device's run.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Wall-clock seconds with microsecond resolution.
double now_seconds();
