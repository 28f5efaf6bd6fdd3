#include "integration/device_engine.h"

#include "command_payloads.h"
#include "core/command_queue.h"
#include "device/device_commands.h"
#include "device/device_link.h"
#include "device/device_notify.h"
#include "device/device_record.h"

#include <ovrix.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>

namespace {

// A command the engine ignores; its payload dies on the loop thread.
constexpr int LOOP_TASK_COMMAND = 1000;

struct LoopTask : CommandPayload {
    std::function<void()> task;
    std::promise<void> done;
    std::thread::id caller = std::this_thread::get_id();
    ~LoopTask() override
    {
        // A queue that refused the task frees it on the caller's thread.
        if (std::this_thread::get_id() != caller) {
            try {
                task();
            } catch (...) {
            }
        }
        done.set_value();
    }
};

}  // namespace

void run_on_loop(const std::function<void()>& task)
{
    auto payload = std::make_unique<LoopTask>();
    payload->task = task;
    std::future<void> done = payload->done.get_future();
    engine_queue_command(LOOP_TASK_COMMAND, std::move(payload));
    done.wait();
}

StdoutLines& StdoutLines::instance()
{
    // Never destroyed: its reader thread runs until the process ends.
    static StdoutLines* lines = new StdoutLines;
    return *lines;
}

StdoutLines::StdoutLines()
{
    fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    stdout_copy_ = dup(STDOUT_FILENO);
    pipe_read_ = fds[0];
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread([this] { reader(); }).detach();
}

// Marks a line printed by catch_up; never stored or passed on.
constexpr char MARKER[] = "\x1estdout-lines ";

void StdoutLines::reader()
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t count = read(pipe_read_, buffer, sizeof buffer);
        if (count <= 0)
            return;
        partial.append(buffer, static_cast<size_t>(count));
        size_t start = 0;
        size_t end;
        while ((end = partial.find('\n', start)) != std::string::npos) {
            take_line(partial.substr(start, end + 1 - start));
            start = end + 1;
        }
        partial.erase(0, start);
    }
}

void StdoutLines::take_line(const std::string& line)
{
    bool marker = line.starts_with(MARKER);
    if (!marker && write(stdout_copy_, line.data(), line.size()) < 0) {
    }
    std::lock_guard lock(mutex_);
    if (marker)
        markers_read_ = std::max(markers_read_, std::stoul(line.substr(sizeof MARKER - 1)));
    else
        lines_.push_back(line);
    changed_.notify_all();
}

void StdoutLines::catch_up()
{
    if (pipe_read_ < 0)
        return;
    unsigned long marker;
    {
        std::lock_guard lock(mutex_);
        marker = ++markers_printed_;
    }
    printf("%s%lu\n", MARKER, marker);
    fflush(stdout);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return markers_read_ >= marker; });
}

bool StdoutLines::wait_for(const std::string& fragment, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_)
            if (line.find(fragment) != std::string::npos)
                return true;
        return false;
    });
}

size_t StdoutLines::count_locked(const std::string& fragment)
{
    size_t n = 0;
    for (const auto& line : lines_)
        n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

bool StdoutLines::wait_count(const std::string& fragment, size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(fragment) >= n; });
}

size_t StdoutLines::count(const std::string& fragment)
{
    catch_up();
    std::lock_guard lock(mutex_);
    return count_locked(fragment);
}

void StdoutLines::clear()
{
    catch_up();
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void DeviceEngine::SetUp()
{
    if (!devsim::Testbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";
    out.clear();
    ASSERT_EQ(ovrix_engine_init(), 0);
    ovrix_engine_register_cb(EventLog::callback, 0);
}

void DeviceEngine::TearDown()
{
    ovrix_engine_exit();
}

std::atomic<int> DeviceEngine::all_closed{0};

void DeviceEngine::start(const EngineSettings& settings)
{
    all_closed = 0;
    DeviceListener listener{[] { ++all_closed; }};
    run_on_loop([settings, listener] { device_manager_start(settings, listener); });
    bool listed = false;
    for (int i = 0; i < 1000 && !listed; ++i) {
        run_on_loop([&] { listed = device_notify_running(); });
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(listed);
}

EngineSettings DeviceEngine::download_settings(bool usb_only, bool at_fallback, bool auto_enable)
{
    EngineSettings settings;
    settings.baud_rate = 115200;
    settings.usb_only = usb_only;
    settings.usb_auto_enable = auto_enable;
    settings.at_fallback = at_fallback;
    settings.mode = ENGINE_MODE_DOWNLOAD;
    return settings;
}

std::vector<Json::Value> DeviceEngine::device_events(const std::string& location)
{
    std::vector<Json::Value> events;
    for (const HostEvent& e : log.snapshot()) {
        int code = e.json["event"].asInt();
        if ((code == OVRIX_EVENT_DEVICE_NEW || code == OVRIX_EVENT_DEVICE_CHANGE) &&
            e.json["locationInfo"].asString() == location)
            events.push_back(e.json);
    }
    return events;
}

Json::Value DeviceEngine::wait_status(const std::string& location, const std::string& status,
                                      std::chrono::milliseconds timeout)
{
    return log.wait_for([&](const HostEvent& e) {
        int code = e.json["event"].asInt();
        return (code == OVRIX_EVENT_DEVICE_NEW || code == OVRIX_EVENT_DEVICE_CHANGE) &&
               e.json["locationInfo"].asString() == location &&
               e.json["status"].asString() == status;
    }, timeout).json;
}

void DeviceEngine::settle()
{
    // A round trip through the loop, then a marker event through the delivery.
    auto answers = [this] {
        size_t n = 0;
        for (const HostEvent& e : log.snapshot())
            n += e.json["event"].asInt() == OVRIX_EVENT_DOWNLOAD_GET_TRAININGS ? 1 : 0;
        return n;
    };
    size_t before = answers();
    run_on_loop([] { device_training_send(); });
    for (int i = 0; i < 1000 && answers() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void DeviceEngine::abort_link_at(const std::string& location)
{
    run_on_loop([location] {
        if (DeviceRecord* record = device_find_by_location(location))
            device_disconnect(record->connection_id);
    });
}

int DeviceEngine::connection_at(const std::string& location)
{
    int id = 0;
    run_on_loop([&] {
        if (DeviceRecord* record = device_find_by_location(location))
            id = record->connection_id;
    });
    return id;
}
