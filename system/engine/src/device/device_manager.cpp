#include "device/device_manager.h"

#include "device/device_connect.h"
#include "device/device_link.h"
#include "device/device_notify.h"
#include "device/device_record.h"
#include "link/link_session.h"
#include "platform/serial_io.h"
#include "platform/serial_ports.h"

#include <cstdio>

namespace {

void port_list_done(std::vector<PortInfo>& ports)
{
    if (!device_manager.running)
        return;
    notify_thread_control(true);
    for (const PortInfo& port : ports)
        notify_port_arrival(port);
}

void clear_device_list()
{
    std::lock_guard lock(device_list_mutex);
    device_list.clear();
}

}  // namespace

void device_manager_start(const EngineSettings& settings, const DeviceListener& listener)
{
    device_open_failed_num = 0;
    device_manager.usb_only = settings.usb_only;
    device_manager.at_fallback = settings.at_fallback;
    device_manager.baud_rate = settings.baud_rate;
    device_manager.usb_auto_enable = settings.usb_auto_enable;
    device_manager.enable_once = settings.enable_once;
    device_manager.mode = settings.mode;
    device_manager.next_order = training_last_order();
    device_manager.listener = listener;
    device_manager.running = true;
    printf("getting serial devices list...\n");
    port_watch_prepare();
    if (!serial_list(port_list_done))
        printf("serial port listing could not be started\n");
    serial_set_receive_callback(device_serial_receive);
}

void device_manager_stop()
{
    device_manager.running = false;
    bool all_closed = true;
    for (const DeviceRecord& record : device_list) {
        if (record.status == STATUS_OFFLINE)
            continue;
        notify_port_removal(device_port_info(record));
        if (record.enabled)
            all_closed = false;
    }
    if (all_closed)
        device_manager_devices_closed();
}

void device_manager_devices_closed()
{
    printf("received all devices closed message.\n");
    if (device_manager.running)
        return;
    notify_thread_control(false);
    DeviceListener listener = device_manager.listener;
    clear_device_list();
    training_clear();
    device_manager.mode = ENGINE_MODE_NONE;
    device_manager.listener = {};
    if (listener.all_closed)
        listener.all_closed();
}

void device_manager_shutdown()
{
    device_manager = DeviceManagerState{};
    notify_thread_control(false);
    serial_close_all();
    serial_set_receive_callback(nullptr);
    clear_device_list();
    training_clear();
    open_close_going = false;
    device_open_failed_num = 0;
}
