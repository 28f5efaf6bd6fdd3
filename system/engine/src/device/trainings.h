// The training table: the station slot of each known location (loop thread).
#pragma once

#include <cstdint>
#include <string>

// Order from the training table (0 when the location has no entry).
int32_t device_training_order(const std::string& location_info);
int32_t device_training_last_order();
void device_training_clear();
