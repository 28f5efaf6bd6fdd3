// Device commands that the loop thread runs for the host and download threads.
#pragma once

#include "core/command_queue.h"

#include <string>

// The payload of ENGINE_CMD_DEVICE_PROGRESS.
struct DeviceProgress : CommandPayload {
    int connection_id = 0;
    int percent = 0;
};

// Loop thread.
void device_enable(const std::string& path);
void device_set_progress(int connection_id, int percent);
// The training table: an entry (location and order), and the event of the
// enabled devices' orders.
void device_training_set(const std::string& location_info, int order);
void device_training_send();
// Production mode: the device manager on USB boot ports, enabled at once.
void device_prodmode_start();
void device_prodmode_stop();

// Any thread (download threads' log lines too): the port name and location
// of a connection, for log tags.
bool device_describe(int connection_id, std::string& path, std::string& location);

// Any thread (download threads): queue a progress report for the loop thread.
void device_post_progress(int connection_id, int percent);
