#include "device/device_manager.h"

#include "device/device_connect.h"
#include "device/device_notify.h"
#include "device/device_record.h"
#include "platform/serial_io.h"
#include "platform/serial_ports.h"

#include <cstdio>

namespace {

// What the manager was started with; loop thread.
struct DeviceManagerState {
    bool running = false;
    EngineSettings settings;
    int32_t next_order = 0;
    DeviceListener listener;
};

DeviceManagerState state;

void port_list_done(std::vector<PortInfo>& ports)
{
    if (!state.running)
        return;
    device_notify_control(true);
    for (const PortInfo& port : ports)
        device_notify_arrival(port);
}

}  // namespace

void device_manager_start(const EngineSettings& settings, const DeviceListener& listener)
{
    device_open_failed_reset();
    state.settings = settings;
    state.next_order = device_training_last_order();
    state.listener = listener;
    state.running = true;
    printf("getting serial devices list...\n");
    port_watch_prepare();
    if (!serial_list(port_list_done))
        printf("serial port listing could not be started\n");
}

void device_manager_stop()
{
    state.running = false;
    bool all_closed = true;
    device_for_each([&](DeviceRecord& record) {
        if (record.status == STATUS_OFFLINE)
            return;
        device_notify_removal(device_port_info(record));
        if (record.enabled)
            all_closed = false;
    });
    if (all_closed)
        device_manager_devices_closed();
}

void device_manager_devices_closed()
{
    printf("received all devices closed message.\n");
    if (state.running)
        return;
    device_notify_control(false);
    DeviceListener listener = state.listener;
    device_records_clear();
    device_training_clear();
    state.settings.mode = ENGINE_MODE_NONE;
    state.listener = {};
    if (listener.all_closed)
        listener.all_closed();
}

void device_manager_wind_down()
{
    if (state.running)
        device_manager_stop();
}

bool device_manager_wound_down()
{
    return !state.running && device_records_empty() && serial_ports_idle();
}

void device_manager_shutdown()
{
    state = DeviceManagerState{};
    device_notify_control(false);
    device_records_clear();
    device_training_clear();
    device_open_failed_reset();
}

bool device_manager_running()
{
    return state.running;
}

const EngineSettings& device_manager_settings()
{
    return state.settings;
}

int32_t device_manager_take_order()
{
    return ++state.next_order;
}
