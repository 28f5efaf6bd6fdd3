#include "device/device_classify.h"
#include "device/device_commands.h"
#include "device/device_connect.h"
#include "device/device_notify.h"
#include "device/device_record.h"
#include "link/link_session.h"

#include "core/events.h"

#include <json/json.h>

#include <cstdio>
#include <list>
#include <mutex>

namespace {

std::mutex device_list_mutex;
// A list: a record stays where it is while others arrive.
std::list<DeviceRecord> device_list;

PortClass class_of(const PortInfo& port)
{
    return {port.vendor_id, port.product_id, port.description};
}

ClassifyOptions options()
{
    const EngineSettings& settings = device_manager_settings();
    return {settings.usb_only, settings.at_fallback};
}

Json::Value device_json(const DeviceRecord& record, int event)
{
    Json::Value json;
    json["event"] = event;
    json["path"] = record.path;
    json["vendorId"] = record.vendor_id;
    json["productId"] = record.product_id;
    json["displayName"] = record.display_name;
    json["locationInfo"] = record.location_info;
    json["description"] = record.description;
    json["status"] = record.status;
    json["progress"] = record.progress;
    json["enabled"] = record.enabled;
    json["triggered"] = record.triggered;
    json["order"] = record.order;
    return json;
}

void take_port_data(DeviceRecord& record, const PortInfo& port)
{
    device_set_path(record, port.path);
    record.vendor_id = port.vendor_id;
    record.product_id = port.product_id;
    record.display_name = port.display_name;
    record.description = port.description;
    record.high_speed = port.high_speed;
}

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
    if (record.onlined) {
        printf("WARN: device <%s> already onlined, ingore it\n", port.path.c_str());
        return;
    }
    record.onlined = true;
    take_port_data(record, port);
    record.status = STATUS_ONLINE;
    printf("<%s> device onlined\n", record.path.c_str());
    device_send_status(record);
    if (record.enabled)
        device_connect(record);
}

void mark_enabled(DeviceRecord& record)
{
    int32_t order = device_training_order(record.location_info);
    if (order != 0)
        record.order = order;
    if (record.order == 0)
        record.order = device_manager_take_order();
    record.enabled = true;
    printf("device <%s> enabled successfully.\n", record.path.c_str());
}

void log_enabling(const DeviceRecord& record)
{
    if (device_manager_settings().mode == ENGINE_MODE_PRODUCTION)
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
    DeviceRecord* record;
    {
        std::lock_guard lock(device_list_mutex);
        record = &device_list.emplace_back(std::move(arrived));
    }
    printf("<%s> new device arrived.\n", port.path.c_str());
    device_send_new(*record);

    bool auto_enable = device_manager_settings().usb_auto_enable &&
                       device_is_auto_enabled(class_of(port), options());
    if (!auto_enable)
        return;
    log_enabling(*record);
    mark_enabled(*record);
    device_connect(*record);
}

}  // namespace

PortClass class_of(const DeviceRecord& record)
{
    return {record.vendor_id, record.product_id, record.description};
}

DeviceRecord* device_find_by_location(const std::string& location_info)
{
    for (DeviceRecord& record : device_list)
        if (record.location_info == location_info)
            return &record;
    return nullptr;
}

DeviceRecord* device_find_by_path(const std::string& path)
{
    for (DeviceRecord& record : device_list)
        if (record.path == path)
            return &record;
    return nullptr;
}

DeviceRecord* device_find_by_connection(int connection_id)
{
    if (connection_id == 0)
        return nullptr;
    for (DeviceRecord& record : device_list)
        if (record.connection_id == connection_id)
            return &record;
    return nullptr;
}

void device_for_each(const std::function<void(DeviceRecord&)>& visit)
{
    for (DeviceRecord& record : device_list)
        visit(record);
}

bool device_records_empty()
{
    return device_list.empty();
}

void device_records_clear()
{
    std::lock_guard lock(device_list_mutex);
    device_list.clear();
}

void device_set_path(DeviceRecord& record, const std::string& path)
{
    std::lock_guard lock(device_list_mutex);
    record.path = path;
}

void device_set_connection(DeviceRecord& record, int connection_id)
{
    std::lock_guard lock(device_list_mutex);
    record.connection_id = connection_id;
}

PortInfo device_port_info(const DeviceRecord& record)
{
    PortInfo port;
    port.path = record.path;
    port.vendor_id = record.vendor_id;
    port.product_id = record.product_id;
    port.high_speed = record.high_speed;
    port.display_name = record.display_name;
    port.location_info = record.location_info;
    port.description = record.description;
    return port;
}

void device_send_status(const DeviceRecord& record)
{
    engine_post_json(device_json(record, OVRIX_EVENT_DEVICE_CHANGE));
}

void device_send_new(const DeviceRecord& record)
{
    engine_post_json(device_json(record, OVRIX_EVENT_DEVICE_NEW));
}

void device_arrived(const PortInfo& port)
{
    if (!device_manager_running())
        return;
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
    record->progress = 0;
    if (record->port)
        serial_cancel_waiting(*record->port);
    bool open_failed = record->enabled && record->status != STATUS_ONLINE;
    if (open_failed && record->connection_id != 0) {
        device_extinguish(*record);
        return;
    }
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
    if (!device_manager_running())
        return;
    DeviceRecord* record = device_find_by_path(path);
    if (!record)
        return;
    record->triggered = true;
    if (record->enabled) {
        if (record->link)
            link_clear_enable_once(*record->link);
        return;
    }
    log_enabling(*record);
    mark_enabled(*record);
    if (record->status == STATUS_ONLINE)
        device_connect(*record);
}

bool device_describe(int connection_id, std::string& path, std::string& location)
{
    std::lock_guard lock(device_list_mutex);
    DeviceRecord* record = device_find_by_connection(connection_id);
    if (!record)
        return false;
    path = record->path;
    location = record->location_info;
    return true;
}
