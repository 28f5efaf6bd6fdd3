// Starting and stopping the device manager (download session and production mode).
//
// Failing: a device that fails is a status of its record ("FAILED...") sent
// to the host as a device event, with its log line; the manager's functions
// return nothing and throw nothing out of a loop callback.
// Owning: the device list owns the records; the platform owns the ports and
// their descriptors.
#pragma once

#include "device/device_run.h"

// What the device manager reports to the mode that started it (loop thread).
struct DeviceListener {
    // Every device has closed after a stop: the run is over. Reported once.
    void (*all_closed)() = nullptr;
};

// Loop thread.
void device_manager_start(const EngineSettings& settings, const DeviceListener& listener);
// Takes every device down; the listener hears when the last has closed.
void device_manager_stop();

// Engine exit. Wind down takes every device down as a stop does; the loop
// runs on until it has wound down (the run is over, every record gone and
// every port closed and freed); shutdown then stops the notifications and
// forgets the training table.
void device_manager_wind_down();
bool device_manager_wound_down();
void device_manager_shutdown();
