/*
 * Holds the single run's state: whether it runs, its settings, the order counter and the
 * all-closed callback. device_run_stop only clears the flag, keeping the settings and callback
 * until device_run_clear.
 */
#include "device/device_run.h"

namespace {

struct DeviceRun {
    bool running = false;
    EngineSettings settings;
    int32_t next_order = 0;
    void (*devices_closed)() = nullptr;
};

DeviceRun run;

}  // namespace

void device_run_start(const EngineSettings& settings, int32_t last_order, void (*devices_closed)())
{
    run = {true, settings, last_order, devices_closed};
}

void device_run_stop()
{
    run.running = false;
}

void device_run_clear()
{
    run = DeviceRun{};
}

bool device_running()
{
    return run.running;
}

const EngineSettings& device_settings()
{
    return run.settings;
}

int32_t device_take_order()
{
    // Pre-increments: after a last order of 5, the next device gets 6.
    return ++run.next_order;
}

void device_devices_closed()
{
    if (run.devices_closed)
        run.devices_closed();
}
