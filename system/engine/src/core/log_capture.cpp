#include "core/log_capture.h"

#include "core/events.h"
#include "core/text.h"

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

thread_local int current_connection_id = 0;

namespace {

constexpr size_t LINE_CAPACITY = 2048;
constexpr size_t LINE_CUT = LINE_CAPACITY - 1;

struct LogRecord {
    std::string message;
    std::string location_info;
};

struct LineBuffers {
    char narrow[LINE_CAPACITY];
    size_t narrow_count;
    wchar_t wide[LINE_CAPACITY];
    size_t wide_count;
};

thread_local LineBuffers line_buffers;

std::mutex log_mutex;
std::deque<LogRecord> log_queue;
uv_async_t* log_wakeup;  // non-null while the channel is ready
std::atomic<DeviceLookup> device_lookup{nullptr};

void log_events_cb(uv_async_t*)
{
    log_flush_pending();
}

void end_narrow_line(LineBuffers& b)
{
    std::string line(b.narrow, strnlen(b.narrow, b.narrow_count));
    b.narrow_count = 0;
    device_log(current_connection_id, wide_to_utf8(ansi_to_wide(line)));
}

}  // namespace

void log_flush_pending()
{
    std::unique_lock lock(log_mutex);
    while (!log_queue.empty()) {
        LogRecord record = std::move(log_queue.front());
        log_queue.pop_front();
        lock.unlock();
        Json::Value event;
        event["event"] = 0;
        event["message"] = record.message;
        event["locationInfo"] = record.location_info;
        engine_post_log_event(event_text(event));
        lock.lock();
    }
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
    snprintf(prefix, sizeof prefix, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    return prefix;
}

void device_log(int connection_id, const std::string& text)
{
    LogRecord record;
    record.message = log_time_prefix();
    if (connection_id != 0) {
        std::string path;
        DeviceLookup lookup = device_lookup.load();
        if (lookup)
            lookup(connection_id, path, record.location_info);
        record.message += "<" + path + "> ";
    }
    record.message += text;

    std::lock_guard lock(log_mutex);
    if (!log_wakeup)
        return;
    log_queue.push_back(std::move(record));
    uv_async_send(log_wakeup);
}

void log_channel_init(uv_loop_t* loop)
{
    auto* wakeup = new uv_async_t;
    uv_async_init(loop, wakeup, log_events_cb);
    std::lock_guard lock(log_mutex);
    log_wakeup = wakeup;
}

void log_channel_close()
{
    uv_async_t* wakeup;
    {
        std::lock_guard lock(log_mutex);
        wakeup = log_wakeup;
        log_wakeup = nullptr;
        log_queue.clear();
    }
    if (wakeup)
        uv_close(reinterpret_cast<uv_handle_t*>(wakeup),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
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
        line = line.substr(0, line.find(L'\0'));
        b.wide_count = 0;
        device_log(current_connection_id, wchar_to_utf8(line));
    }
}
