// What the listing and the watcher share: reading a tty device's port data,
// and the cache that remembers ports after their sysfs entries are gone.
#pragma once

#include "platform/port_info.h"

#include <libudev.h>

#include <optional>
#include <string>

// The port data of a tty device; nothing for a tty that is not a serial port
// (virtual consoles, placeholder 8250 ports without hardware) or one that has
// gone before it could be read.
std::optional<PortInfo> port_info_of(udev_device* tty);

// The port cache, keyed by sysfs path; safe from any thread.
void port_cache_clear();
// False when the key was already cached (the port is reported once).
bool port_cache_add(const std::string& syspath, const PortInfo& port);
// Takes the port out of the cache; false when it was not there.
bool port_cache_take(const std::string& syspath, PortInfo& port);
