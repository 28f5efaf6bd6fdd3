// Device commands that the loop thread runs for the host, and the lookup of
// a connection's port for log tags.
#pragma once

#include <string>

// Loop thread.
void device_enable(const std::string& path);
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
