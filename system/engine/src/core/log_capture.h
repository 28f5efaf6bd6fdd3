// Every line the engine writes to stdout/stderr becomes a log event: the
// capture cuts the lines, tags them and pushes their event texts into the
// events' queue (core/events.h), which delivers them in order.
#pragma once

#include <cstddef>
#include <string>

// The device the current thread works for (0: none): the tag of whatever
// the thread writes.
int log_device_tag();

// Tags the thread's lines with a device for a scope and restores the tag
// before it afterwards.
class DeviceTagScope {
public:
    explicit DeviceTagScope(int connection_id);
    ~DeviceTagScope();
    DeviceTagScope(const DeviceTagScope&) = delete;
    DeviceTagScope& operator=(const DeviceTagScope&) = delete;

private:
    int saved_;
};

// Finds a device's port name and location for the tag of its log lines;
// returns false when no device has that connection.
using DeviceLookup = bool (*)(int connection_id, std::string& path, std::string& location);
void log_set_device_lookup(DeviceLookup lookup);

// One log line (UTF-8, with its own line end) of a device, or of none (0).
// Any thread; dropped while the engine does not run.
void log_device_line(int connection_id, const std::string& text);

// "HH:MM:SS.mmm " in local time.
std::string log_time_prefix();

// The capture's collectors, fed by the output wrappers.
extern "C" void log_capture_narrow(const char* data, size_t length);
extern "C" void log_capture_wide(wchar_t character);
