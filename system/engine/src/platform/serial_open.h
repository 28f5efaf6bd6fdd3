// Opening and configuring a serial port (blocking; thread pool only).
#pragma once

#include "core/unique_fd.h"

#include <string>

// Opens `port` exclusively, raw, 8N1 at `baud_rate`, without flow control.
// Returns the descriptor, or an invalid one with the reason in `error`.
UniqueFd serial_open_port(const std::string& port, int baud_rate, std::string& error);
