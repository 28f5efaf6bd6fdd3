/*
 * Collects what the output wrappers capture into lines, one buffer set per thread, and turns each
 * finished line into a system-log event text for events_push. The thread's device tag, set through
 * DeviceTagScope, decides whether the line gets a "<port> " tag. The tag's name and its location
 * come from the lookup that the layers above set.
 */
#include "core/log_capture.h"

#include "core/events.h"
#include "core/text.h"

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

thread_local int current_connection_id = 0;

constexpr size_t LINE_CAPACITY = 2048;
// A line that reaches 2047 characters without a line end is sent as it stands, and the rest
// continues as a new line.
constexpr size_t LINE_CUT = LINE_CAPACITY - 1;

struct LineBuffers {
    char narrow[LINE_CAPACITY];
    size_t narrow_count;
    wchar_t wide[LINE_CAPACITY];
    size_t wide_count;
};

// Per thread, so lines that several threads write at once are never mixed.
thread_local LineBuffers line_buffers;

std::atomic<DeviceLookup> device_lookup{nullptr};

void end_narrow_line(LineBuffers& b)
{
    // The text stops at the first NUL byte within the line.
    std::string line(b.narrow, strnlen(b.narrow, b.narrow_count));
    b.narrow_count = 0;
    log_device_line(current_connection_id, wide_to_utf8(ansi_to_wide(line)));
}

}  // namespace

int log_device_tag()
{
    return current_connection_id;
}

DeviceTagScope::DeviceTagScope(int connection_id) : saved_(current_connection_id)
{
    current_connection_id = connection_id;
}

DeviceTagScope::~DeviceTagScope()
{
    current_connection_id = saved_;
}

void log_set_device_lookup(DeviceLookup lookup)
{
    device_lookup = lookup;
}

std::string log_time_prefix()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char prefix[32];
    // Milliseconds are the nanoseconds divided by a million: 123456789 ns gives "123".
    snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    return prefix;
}

void log_device_line(int connection_id, const std::string& text)
{
    std::string message = log_time_prefix();
    std::string location;
    if (connection_id != 0) {
        std::string path;
        DeviceLookup lookup = device_lookup.load();
        if (lookup)
            lookup(connection_id, path, location);
        message += "<" + path + "> ";
    }
    message += text;
    Json::Value event;
    event["event"] = OVRIX_EVENT_SYSTEM_LOG;
    event["message"] = message;
    event["locationInfo"] = location;
    events_push(event_text(event));
}

extern "C" void log_capture_narrow(const char* data, size_t length)
{
    LineBuffers& b = line_buffers;
    for (size_t i = 0; i < length; ++i) {
        b.narrow[b.narrow_count++] = data[i];
        if (data[i] == '\n' || b.narrow_count == LINE_CUT)
            end_narrow_line(b);
    }
}

extern "C" void log_capture_wide(wchar_t character)
{
    LineBuffers& b = line_buffers;
    b.wide[b.wide_count++] = character;
    if (character == L'\n' || b.wide_count == LINE_CUT) {
        std::wstring_view line(b.wide, b.wide_count);
        // As on the narrow side, the line is cut at its first NUL.
        line = line.substr(0, line.find(L'\0'));
        b.wide_count = 0;
        log_device_line(current_connection_id, wchar_to_utf8(line));
    }
}
