// Opening and closing the ports of enabled devices (loop thread).
#pragma once

#include "device/device_record.h"
#include "link/link_session.h"

#include <cstddef>
#include <cstdint>
#include <string>

void device_connect(DeviceRecord& record);
// What the link of an opened record is told about it.
LinkOpenParams device_link_params(const DeviceRecord& record);
// The removal of an open device: aborts its link, which closes the port.
void device_extinguish(DeviceRecord& record);
// Forgets the writes that wait for the port.
void device_drop_writes(DeviceRecord& record);
void device_serial_receive(int connection_id, const uint8_t* bytes, size_t count);

void device_open_failed_inc(const std::string& path);
void device_open_failed_dec(const std::string& path);
