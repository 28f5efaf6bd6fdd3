// Opening and closing the ports of enabled devices (loop thread).
#pragma once

#include "device/device_record.h"
#include "link/link_session.h"

#include <cstddef>
#include <cstdint>
#include <string>

void device_connect(DeviceRecord& record);
// What the link of an opened record is told about it in a run with `settings`.
LinkOpenParams device_link_params(const DeviceRecord& record, const EngineSettings& settings);
// The removal of an open device: aborts its link, which closes the port.
void device_extinguish(DeviceRecord& record);

// Devices whose open failed and that have not been removed since.
void device_open_failed_inc(const std::string& path);
void device_open_failed_dec(const std::string& path);
int device_open_failed_count();
void device_open_failed_reset();
