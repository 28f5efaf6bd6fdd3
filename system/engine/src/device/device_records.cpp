// The device manager's records: the list, its lookups and the records' events.
#include "device/device_commands.h"
#include "device/device_record.h"

#include "core/events.h"

#include <json/json.h>

#include <list>
#include <mutex>

namespace {

// Guards the list and the fields other threads read; loop-thread lookups go without it, since only
// the loop thread writes.
std::mutex device_list_mutex;
// A list: a record stays where it is while others arrive.
std::list<DeviceRecord> device_list;

// The same payload serves new and changed records; only the event code differs.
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

}  // namespace

PortClass class_of(const DeviceRecord& record)
{
    return {record.vendor_id, record.product_id, record.description};
}

DeviceRecord& device_records_add(DeviceRecord&& record)
{
    std::lock_guard lock(device_list_mutex);
    // emplace_back returns the stored element, and a std::list never moves elements, so the
    // reference stays valid while more records arrive.
    return device_list.emplace_back(std::move(record));
}

DeviceRecord* device_find_by_location(const std::string& location_info)
{
    // Linear scan that returns the first match, or null when no record has this location.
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
    // Zero means no connection, so records that are not open, which all share 0, are never
    // matched.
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
    // Destroys every record; this must come only after each port and link is gone, or their owner
    // pointers would dangle.
    device_list.clear();
}

void device_set_path(DeviceRecord& record, const std::string& path)
{
    // Taken so that device_describe on another thread never reads a half-written path.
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

bool device_describe(int connection_id, std::string& path, std::string& location)
{
    // The lock spans both the lookup and the copies, so a path change or a clear cannot happen
    // between them.
    std::lock_guard lock(device_list_mutex);
    DeviceRecord* record = device_find_by_connection(connection_id);
    if (!record)
        return false;
    path = record->path;
    location = record->location_info;
    return true;
}
