/*
 * Starts a run by storing its settings and listener and listing the ports, whose results become
 * the first queued arrivals. A stop queues a removal for each record that is not offline. The run
 * ends at once if none of those is enabled, and otherwise once the last device closes.
 * devices_closed, registered with the run, clears the records, the training table and the run,
 * then tells the listener.
 */
#include "device/device_manager.h"

#include "device/device_arrivals.h"
#include "device/device_connect.h"
#include "device/device_notify.h"
#include "device/device_record.h"
#include "device/trainings.h"
#include "platform/serial_io.h"
#include "platform/serial_ports.h"

#include <cstdio>

namespace {

// devices_closed copies this before clearing it, so the callback still runs after the reset.
DeviceListener run_listener;  // loop thread

void port_list_done(std::vector<PortInfo>& ports)
{
    // A listing that completes after a stop starts no notifications.
    if (!device_running())
        return;
    device_notify_start({device_arrived, device_removed});
    for (const PortInfo& port : ports)
        device_notify_arrival(port);
}

// No device is left: a stopped run ends here, one still running only logs.
void devices_closed()
{
    printf("received all devices closed message.\n");
    if (device_running())
        return;
    device_notify_stop();
    DeviceListener listener = run_listener;
    device_records_clear();
    device_training_clear();
    device_run_clear();
    run_listener = {};
    if (listener.all_closed)
        listener.all_closed();
}

}  // namespace

void device_manager_start(const EngineSettings& settings, const DeviceListener& listener)
{
    device_open_failed_reset();
    device_run_start(settings, device_training_last_order(), devices_closed);
    run_listener = listener;
    printf("getting serial devices list...\n");
    port_watch_prepare();
    if (!serial_list(port_list_done))
        printf("serial port listing could not be started\n");
}

void device_manager_stop()
{
    device_run_stop();
    // Only enabled records hold a port whose close must be waited for; if none remains, nothing
    // will close, so the run ends here.
    bool all_closed = true;
    device_for_each([&](DeviceRecord& record) {
        if (record.status == STATUS_OFFLINE)
            return;
        device_notify_removal(device_port_info(record));
        if (record.enabled)
            all_closed = false;
    });
    if (all_closed)
        devices_closed();
}

void device_manager_wind_down()
{
    if (device_running())
        device_manager_stop();
}

bool device_manager_wound_down()
{
    return !device_running() && device_records_empty() && serial_ports_idle();
}

void device_manager_shutdown()
{
    // Clears the state without waiting for closes, unlike a stop; device_manager_wound_down should
    // report true first.
    device_run_clear();
    run_listener = {};
    device_notify_stop();
    device_records_clear();
    device_training_clear();
    device_open_failed_reset();
}
