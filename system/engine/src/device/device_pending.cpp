// Placeholder until the device manager is built: it starts and stops with no
// devices.
#include "device/device_commands.h"
#include "device/device_link.h"
#include "device/device_manager.h"

#include "core/events.h"
#include "download/session.h"

#include <cstdio>

namespace {

// Set at start and reset to ENGINE_MODE_NONE at the end, so engine_devices_closed tells the
// download session only for a download run.
EngineMode running_mode = ENGINE_MODE_NONE;
bool manager_running = false;

void engine_devices_closed()
{
    printf("received all devices closed message.\n");
    // Returns while the manager runs; engine_stop_devices clears the flag first, so with no
    // devices to wait for, a stop always ends the run at once.
    if (manager_running)
        return;
    if (running_mode == ENGINE_MODE_DOWNLOAD)
        download_session_closed();
    running_mode = ENGINE_MODE_NONE;
}

}  // namespace

int device_open_failed_num = 0;

void engine_start_devices(const EngineSettings& settings)
{
    running_mode = settings.mode;
    manager_running = true;
}

void engine_stop_devices()
{
    manager_running = false;
    engine_devices_closed();
}

void device_enable(const std::string&)
{
    printf("device enable is not available yet\n");
}

void device_set_progress(int, int) {}

void set_training(const std::string&, int)
{
    printf("trainings are not available yet\n");
}

void send_trainings()
{
    printf("trainings are not available yet\n");
}

void prodmode_start()
{
    printf("production mode is not available yet\n");
}

void prodmode_stop()
{
    printf("production mode is not available yet\n");
}

// No connection is ever known, so log tags find no device to name.
bool device_describe(int, std::string&, std::string&)
{
    return false;
}

// These link requests have no device to act on and do nothing.
void device_write(int, const void*, size_t) {}
void device_disconnect(int) {}
void device_set_status(int, const std::string&) {}
void device_clear_triggered(int) {}
void device_emulate_restart(int) {}
