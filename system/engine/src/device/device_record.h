// The device manager's records, shared by the device layer's own files
// (loop thread, unless noted).
#pragma once

#include "device/device_classify.h"
#include "device/device_run.h"
#include "link/link_port.h"
#include "link/link_session.h"
#include "platform/port_info.h"
#include "platform/serial_io.h"

#include <ovrix_texts.h>

#include <cstdint>
#include <functional>
#include <string>

// A port the manager takes: the owner of its open SerialPort, whose
// completions and reads come here, and the LinkPort of its link session.
// Its methods are in device_port.cpp, but for the close (`disconnect`,
// `serial_closed`), which is device_connect.cpp's.
struct DeviceRecord final : LinkPort, SerialPortOwner {
    std::string path;            // written under the list lock
    int32_t vendor_id = 0;
    int32_t product_id = 0;
    std::string display_name;
    std::string location_info;   // written under the list lock
    std::string description;
    int connection_id = 0;       // written under the list lock
    SerialPort* port = nullptr;  // open, or closing until serial_closed
    LinkSession* link = nullptr; // the open port's link session
    int32_t progress = 0;
    bool enabled = false;
    bool triggered = false;
    bool high_speed = false;
    int32_t order = 0;
    bool onlined = false;
    std::string status;

    int id() const override { return connection_id; }
    bool write(const void* bytes, size_t length) override;
    std::shared_ptr<PortWriter> writer() override;
    void disconnect() override;
    void set_status(const std::string& new_status) override;
    void clear_triggered() override;
    void emulate_restart() override;
    void report_progress(int percent) override;

    void serial_received(const uint8_t* bytes, size_t count) override;
    void serial_write_done(size_t written, const std::string& error_name) override;
    void serial_closed(bool success) override;
};

// The record's class for the classifier.
PortClass class_of(const DeviceRecord& record);

inline constexpr const char* STATUS_ONLINE = OVRIX_STATUS_ONLINE;
inline constexpr const char* STATUS_OFFLINE = OVRIX_STATUS_OFFLINE;
inline constexpr const char* STATUS_AT_ONLINE = OVRIX_STATUS_AT_ONLINE;
inline constexpr const char* STATUS_AT_OFFLINE = OVRIX_STATUS_AT_OFFLINE;
inline constexpr const char* STATUS_CONNECTING = OVRIX_STATUS_CONNECTING;
inline constexpr const char* STATUS_OPEN_FAILED = OVRIX_STATUS_OPEN_FAILED;
inline constexpr const char* CLOSED_PATH = "COM??";

// --- the records (device_records.cpp) -------------------------------------

// Records are appended and emptied only on the loop thread, under the list
// lock; other threads take the lock for every lookup. A record keeps its
// address until the records are emptied, which happens only once no record
// holds a port or a link (the run's end).
DeviceRecord& device_records_add(DeviceRecord&& record);
DeviceRecord* device_find_by_location(const std::string& location_info);
DeviceRecord* device_find_by_path(const std::string& path);
// For the log lines of any thread, which name their device by its id
// (device_describe).
DeviceRecord* device_find_by_connection(int connection_id);
void device_for_each(const std::function<void(DeviceRecord&)>& visit);
bool device_records_empty();
void device_records_clear();

// Writes of the fields other threads read.
void device_set_path(DeviceRecord& record, const std::string& path);
void device_set_connection(DeviceRecord& record, int connection_id);

// The record's port data, as a removal or arrival of it would carry.
PortInfo device_port_info(const DeviceRecord& record);

// OVRIX_EVENT_DEVICE_CHANGE and OVRIX_EVENT_DEVICE_NEW for the record.
void device_send_status(const DeviceRecord& record);
void device_send_new(const DeviceRecord& record);
