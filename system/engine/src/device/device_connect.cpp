#include "device/device_connect.h"

#include "device/device_classify.h"
#include "device/device_link.h"
#include "device/device_manager.h"
#include "device/device_notify.h"
#include "link/link_session.h"
#include "platform/serial_io.h"

#include "core/log_capture.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char AT_DOWNLOAD_COMMAND[] = "AT$MYDOWNLOAD=1\r\n";
constexpr char AT_QDOWNLOAD_COMMAND[] = "AT+QDOWNLOAD=1\r\n";

int device_open_failed_num = 0;  // loop thread

// Every open connection has its link session.
size_t open_connection_count()
{
    size_t count = 0;
    device_for_each([&](DeviceRecord& record) { count += record.connection_id != 0 ? 1 : 0; });
    return count;
}

PortClass class_of(const DeviceRecord& record)
{
    return {record.vendor_id, record.product_id, record.description};
}

void device_open_done(const SerialOpenResult& result)
{
    DeviceRecord* record = device_find_by_location(result.location);
    if (!record) {
        // The record is gone (the manager was stopped): the port is not wanted.
        if (result.connection_id != 0)
            serial_close(result.connection_id, [](int, bool) {});
    } else if (result.connection_id != 0) {
        device_set_connection(*record, result.connection_id);
        DeviceTagScope tag(result.connection_id);
        printf("connected to serial device <%s> successfully!\n", record->path.c_str());
        printf("starting to fire device <%s>...\n", record->path.c_str());
        if (link_open(result.connection_id, device_link_params(*record, device_manager_settings())))
            printf("ONLINE device_open_failed_num = %d, device_list size = %zu\n",
                   device_open_failed_num, link_session_count());
        printf("device <%s> fired successfully.\n", record->path.c_str());
    } else {
        device_set_connection(*record, 0);
        printf("connected to serial device <%s> failed!\n", record->path.c_str());
        device_open_failed_inc(record->path);
        record->status = STATUS_OPEN_FAILED;
        device_send_status(*record);
    }
    device_notify_resume();
}

void device_close_done(int connection_id, bool success)
{
    DeviceRecord* record = device_find_by_connection(connection_id);
    if (record) {
        printf(success ? "disconnected from serial device <%s> successfully!\n"
                       : "disconnected from serial device <%s> failed!\n",
               record->path.c_str());
        bool had_link = link_find(connection_id) != nullptr;
        bool last = link_close(connection_id) && device_open_failed_num == 0;
        if (had_link)
            printf("<%s> OFFLINE device_open_failed_num = %d, device_list size = %zu\n",
                   record->path.c_str(), device_open_failed_num, link_session_count());
        device_set_path(*record, CLOSED_PATH);
        record->status = STATUS_OFFLINE;
        device_send_status(*record);
        device_set_connection(*record, 0);
        record->pending_writes.clear();
        record->write_busy = false;
        device_notify_resume();
        if (last)
            device_manager_devices_closed();
        return;
    }
    device_notify_resume();
}

void write_next(DeviceRecord& record);

void device_write_done(int connection_id, size_t, const std::string& error_name)
{
    DeviceRecord* record = device_find_by_connection(connection_id);
    if (!record)
        return;
    if (!error_name.empty()) {
        DeviceTagScope tag(connection_id);
        printf("send data to serial device <%s> failed with error \"%s\"\n", record->path.c_str(),
               error_name.c_str());
    }
    link_write_done(connection_id, record->writing);
    record->writing = 0;
    write_next(*record);
}

void start_write(DeviceRecord& record, std::vector<uint8_t> bytes)
{
    record.write_busy = true;
    record.writing = bytes.size();
    serial_write(record.connection_id, std::move(bytes), device_write_done);
}

void write_next(DeviceRecord& record)
{
    if (record.pending_writes.empty()) {
        record.write_busy = false;
        return;
    }
    std::vector<uint8_t> bytes = std::move(record.pending_writes.front());
    record.pending_writes.pop_front();
    start_write(record, std::move(bytes));
}

void at_switch(DeviceRecord& record, const uint8_t* bytes, size_t count)
{
    std::string_view text(reinterpret_cast<const char*>(bytes), count);
    if (text.find("OK") == std::string_view::npos)
        return;
    int connection_id = record.connection_id;
    DeviceTagScope tag(connection_id);
    printf("sending \"AT$MYDOWNLOAD=1\" command to serial device <%s>...\n", record.path.c_str());
    device_write(connection_id, AT_DOWNLOAD_COMMAND, strlen(AT_DOWNLOAD_COMMAND));
    printf("sending \"AT+QDOWNLOAD=1\" command to serial device <%s>...\n", record.path.c_str());
    device_write(connection_id, AT_QDOWNLOAD_COMMAND, strlen(AT_QDOWNLOAD_COMMAND));
}

}  // namespace

void device_connect(DeviceRecord& record)
{
    device_notify_hold();
    record.status = STATUS_CONNECTING;
    record.progress = 0;
    device_drop_writes(record);
    printf("connecting to serial device <%s>...\n", record.path.c_str());
    serial_open(record.path, record.path, record.location_info, device_manager_settings().baud_rate,
                device_open_done);
    device_send_status(record);
}

LinkOpenParams device_link_params(const DeviceRecord& record, const EngineSettings& settings)
{
    LinkOpenParams params;
    params.is_usb = device_is_usb_link(class_of(record), settings.at_fallback);
    params.enable_once = settings.enable_once && !record.triggered;
    params.high_speed = record.high_speed;
    params.order = record.order;
    if (settings.mode == ENGINE_MODE_DOWNLOAD)
        params.probe_kind = device_is_at_port(class_of(record)) ? PROBE_AT : PROBE_SYNC;
    else
        params.probe_kind = PROBE_PROD;
    return params;
}

void device_extinguish(DeviceRecord& record)
{
    DeviceTagScope tag(record.connection_id);
    printf("extinguishing device <%s>...\n", record.path.c_str());
    device_notify_hold();
    link_abort(record.connection_id);
}

void device_disconnect(int connection_id)
{
    DeviceRecord* record = device_find_by_connection(connection_id);
    // A second request while the close runs has nothing left to do.
    if (!record || !serial_is_open(connection_id))
        return;
    DeviceTagScope tag(connection_id);
    printf("device <%s> extinguished successfully.\n", record->path.c_str());
    printf("disconnecting from serial device <%s>...\n", record->path.c_str());
    serial_close(connection_id, device_close_done);
}

void device_write(int connection_id, const void* bytes, size_t length)
{
    DeviceRecord* record = device_manager_running() ? device_find_by_connection(connection_id) : nullptr;
    if (!record || record->status == STATUS_OFFLINE) {
        link_write_done(connection_id, length);
        return;
    }
    const auto* data = static_cast<const uint8_t*>(bytes);
    std::vector<uint8_t> copy(data, data + length);
    if (record->write_busy)
        record->pending_writes.push_back(std::move(copy));
    else
        start_write(*record, std::move(copy));
}

std::shared_ptr<PortWriter> device_writer(int connection_id)
{
    DeviceRecord* record = device_manager_running() ? device_find_by_connection(connection_id) : nullptr;
    if (!record || record->status == STATUS_OFFLINE)
        return nullptr;
    return serial_writer(connection_id);
}

void device_drop_writes(DeviceRecord& record)
{
    for (const std::vector<uint8_t>& bytes : record.pending_writes)
        link_write_done(record.connection_id, bytes.size());
    record.pending_writes.clear();
    record.write_busy = false;
}

void device_serial_receive(int connection_id, const uint8_t* bytes, size_t count)
{
    if (!device_manager_running())
        return;
    const EngineSettings& settings = device_manager_settings();
    if (settings.mode == ENGINE_MODE_DOWNLOAD && settings.at_fallback) {
        DeviceRecord* record = device_find_by_connection(connection_id);
        if (record && device_is_at_port(class_of(*record))) {
            at_switch(*record, bytes, count);
            return;
        }
    }
    if (settings.mode == ENGINE_MODE_DOWNLOAD || settings.mode == ENGINE_MODE_PRODUCTION)
        link_receive(connection_id, bytes, count);
}

void device_emulate_restart(int connection_id)
{
    DeviceRecord* record = device_find_by_connection(connection_id);
    if (!record)
        return;
    device_notify_restart(device_port_info(*record));
    DeviceTagScope tag(connection_id);
    printf("emulate a device restart\n");
}

void device_open_failed_inc(const std::string& path)
{
    ++device_open_failed_num;
    printf("<%s> INC device_open_failed_num = %d, device_list size = %zu\n", path.c_str(),
           device_open_failed_num, open_connection_count());
}

void device_open_failed_dec(const std::string& path)
{
    --device_open_failed_num;
    size_t sessions = open_connection_count();
    printf("<%s> DEC device_open_failed_num = %d, device_list size = %zu\n", path.c_str(),
           device_open_failed_num, sessions);
    if (sessions == 0 && device_open_failed_num == 0)
        device_manager_devices_closed();
}

int device_open_failed_count()
{
    return device_open_failed_num;
}

void device_open_failed_reset()
{
    device_open_failed_num = 0;
}
