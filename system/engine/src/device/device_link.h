// What the link layer asks of the device manager (loop thread).
#pragma once

#include "core/port_writer.h"

#include <cstddef>
#include <memory>
#include <string>

void device_write(int connection_id, const void* bytes, size_t length);
// The port's writer for the device's download thread; null for a device that
// is not online.
std::shared_ptr<PortWriter> device_writer(int connection_id);
void device_disconnect(int connection_id);
void device_set_status(int connection_id, const std::string& status);
void device_clear_triggered(int connection_id);
// Takes a plain serial device down and brings it back, so a new download starts.
void device_emulate_restart(int connection_id);
