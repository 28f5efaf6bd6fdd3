// Port arrivals and removals as the notification queue hands them over, and
// the host's enable: which ports the manager takes, and when they open.
#include "device/device_arrivals.h"

#include "device/device_classify.h"
#include "device/device_commands.h"
#include "device/device_connect.h"
#include "device/device_record.h"
#include "device/trainings.h"
#include "link/link_session.h"
#include "platform/serial_io.h"

#include <cstdio>

namespace {

// Only vendor, product and description decide a port's class.
PortClass class_of(const PortInfo& port)
{
    return {port.vendor_id, port.product_id, port.description};
}

// Read from the settings at every call, so a change applies to the next port event.
ClassifyOptions options()
{
    const EngineSettings& settings = device_settings();
    return {settings.usb_only, settings.at_fallback};
}

// location_info is not copied: a known record already matches by it, and a new one sets it
// separately.
void take_port_data(DeviceRecord& record, const PortInfo& port)
{
    device_set_path(record, port.path);
    record.vendor_id = port.vendor_id;
    record.product_id = port.product_id;
    record.display_name = port.display_name;
    record.description = port.description;
    record.high_speed = port.high_speed;
}

// Only a record already known by its location is taken over; its onlined flag is left as it was.
void at_takeover(const PortInfo& port)
{
    DeviceRecord* record = device_find_by_location(port.location_info);
    // A record whose port is still open keeps its ids until the close, so its
    // removal still closes the connection.
    if (!record || record->connection_id != 0)
        return;
    take_port_data(*record, port);
    record->status = STATUS_AT_ONLINE;
    printf("<%s> AT device onlined\n", record->path.c_str());
    device_send_status(*record);
}

void known_port_arrived(DeviceRecord& record, const PortInfo& port)
{
    // A second arrival for a record already online is ignored.
    if (record.onlined) {
        printf("WARN: device <%s> already onlined, ingore it\n", port.path.c_str());
        return;
    }
    record.onlined = true;
    take_port_data(record, port);
    record.status = STATUS_ONLINE;
    printf("<%s> device onlined\n", record.path.c_str());
    device_send_status(record);
    // Connects only a record enabled earlier, for instance by device_enable while it was offline.
    if (record.enabled)
        device_connect(record);
}

// A nonzero training order wins over the record's own. A record with neither gets a fresh one from
// device_take_order; otherwise its existing order is kept.
void mark_enabled(DeviceRecord& record)
{
    int32_t order = device_training_order(record.location_info);
    if (order != 0)
        record.order = order;
    if (record.order == 0)
        record.order = device_take_order();
    record.enabled = true;
    printf("device <%s> enabled successfully.\n", record.path.c_str());
}

void log_enabling(const DeviceRecord& record)
{
    if (device_settings().mode == ENGINE_MODE_PRODUCTION)
        printf("enabling device <%s> into production mode...\n", record.path.c_str());
    else
        printf("enabling device <%s> into downloading mode...\n", record.path.c_str());
}

void new_port_arrived(const PortInfo& port)
{
    DeviceRecord arrived;
    take_port_data(arrived, port);
    arrived.location_info = port.location_info;
    arrived.status = STATUS_ONLINE;
    arrived.onlined = true;
    // From here on the stored record is used, since arrived was moved into the records.
    DeviceRecord* record = &device_records_add(std::move(arrived));
    printf("<%s> new device arrived.\n", port.path.c_str());
    device_send_new(*record);

    // Auto-enable needs both the setting and a port that device_is_auto_enabled accepts; otherwise
    // the record waits for device_enable.
    bool auto_enable = device_settings().usb_auto_enable &&
                       device_is_auto_enabled(class_of(port), options());
    if (!auto_enable)
        return;
    log_enabling(*record);
    mark_enabled(*record);
    device_connect(*record);
}

}  // namespace

void device_arrived(const PortInfo& port)
{
    if (!device_running())
        return;
    // Ports neither taken nor AT takeovers are dropped. A taken port is matched to an earlier
    // record by location before a new one is made.
    PortVerdict verdict = device_classify_arrival(class_of(port), options());
    if (verdict == PortVerdict::AT_TAKEOVER) {
        at_takeover(port);
        return;
    }
    if (verdict != PortVerdict::TAKE)
        return;
    if (DeviceRecord* record = device_find_by_location(port.location_info)) {
        known_port_arrived(*record, port);
        return;
    }
    new_port_arrived(port);
}

void device_removed(const PortInfo& port)
{
    DeviceRecord* record = device_find_by_location(port.location_info);
    if (!record)
        return;
    PortVerdict verdict = device_classify_removal(class_of(*record), options());
    // Clients are sent AT_OFFLINE, but the record is then left at STATUS_OFFLINE without another
    // status send.
    if (verdict == PortVerdict::AT_OFFLINE) {
        record->status = STATUS_AT_OFFLINE;
        printf("<%s> AT device offlined\n", record->path.c_str());
        device_send_status(*record);
        record->status = STATUS_OFFLINE;
        return;
    }
    if (verdict != PortVerdict::TAKE)
        return;
    if (!record->onlined) {
        printf("WARN: device <%s> already offlined, ingore it\n", port.path.c_str());
        return;
    }
    record->onlined = false;
    printf("<%s> device offlined\n", record->path.c_str());
    // Progress is reset and any wait on the serial port cancelled before the close is chosen.
    record->progress = 0;
    if (record->port)
        serial_cancel_waiting(*record->port);
    // An enabled record whose status is not ONLINE; if it still holds a connection,
    // device_extinguish takes over the whole removal.
    bool open_failed = record->enabled && record->status != STATUS_ONLINE;
    if (open_failed && record->connection_id != 0) {
        device_extinguish(*record);
        return;
    }
    // Copied because device_set_path replaces the path with CLOSED_PATH, while
    // device_open_failed_dec needs the old one.
    std::string path = record->path;
    device_set_path(*record, CLOSED_PATH);
    record->status = STATUS_OFFLINE;
    device_send_status(*record);
    // The last count may end a stop, which drops the records.
    if (open_failed)
        device_open_failed_dec(path);
}

void device_enable(const std::string& path)
{
    if (!device_running())
        return;
    DeviceRecord* record = device_find_by_path(path);
    if (!record)
        return;
    // Set even when the record was already enabled.
    record->triggered = true;
    if (record->enabled) {
        if (record->link)
            link_clear_enable_once(*record->link);
        return;
    }
    log_enabling(*record);
    mark_enabled(*record);
    // An offline record is only marked; known_port_arrived connects it when its port arrives.
    if (record->status == STATUS_ONLINE)
        device_connect(*record);
}
