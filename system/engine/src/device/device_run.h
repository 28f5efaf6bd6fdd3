// The device manager's run: what it was started with, the next station slot,
// and who hears that its devices have closed (loop thread). The layer's
// files read it here; only the manager starts and ends it.
#pragma once

#include <cstdint>

enum EngineMode : int32_t {
    ENGINE_MODE_NONE = 0,
    ENGINE_MODE_DOWNLOAD = 1,
    ENGINE_MODE_PRODUCTION = 2,
};

struct EngineSettings {
    int32_t baud_rate = 0;
    bool usb_only = false;
    bool usb_auto_enable = false;
    bool enable_once = false;
    bool at_fallback = false;
    EngineMode mode = ENGINE_MODE_NONE;
};

// The manager's start: slots after `last_order` go to devices the training
// table does not know; `devices_closed` hears each time no device is left.
void device_run_start(const EngineSettings& settings, int32_t last_order, void (*devices_closed)());
// A stop: the run is no longer running, its settings stand until cleared.
void device_run_stop();
void device_run_clear();

bool device_running();
const EngineSettings& device_settings();
// The next station slot for a device that the training table does not know.
int32_t device_take_order();
// No device is left (the last close, the removal of the last device whose
// open failed, or a stop with none open): tells the manager.
void device_devices_closed();
