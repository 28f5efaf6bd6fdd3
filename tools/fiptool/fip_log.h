// Diagnostics of fiptool on the error stream: "DEBUG", "WARN" or "ERROR", ": ",
// the message. A fatal error unwinds the run to fiptool_main.
#pragma once

// Unwinds a failed run; fiptool_main turns it into the result 1.
struct FipFailure {};

// Set by --verbose for one run (fiptool_main resets it); debug lines are
// written only then.
void fip_set_verbose(bool verbose);
bool fip_verbose();

void fip_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fip_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fip_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The message, ": " and the system's text for errno.
[[noreturn]] void fip_fatal_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));
