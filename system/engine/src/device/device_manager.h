// Starting and stopping the device manager (download session and production mode).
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

// Loop thread.
void engine_start_devices(const EngineSettings& settings);
// Handler of the download stop and production-mode stop commands.
void engine_stop_devices();
// Ends the run once no device is left; only logs while the manager runs.
void engine_devices_closed();

// Engine exit: stops the notifications and closes every port at once.
void device_manager_shutdown();
