/*
 * Gives the DeviceEngine fixture its helpers, built on one rule: device manager state is only read
 * or changed on the engine's loop thread. run_on_loop reaches that thread by queueing a command
 * payload whose destructor runs the task, then blocks on that payload's promise. SetUp initialises
 * the engine and registers the event log as the host callback, and start must come before any
 * helper that expects a running device manager. The waits either poll a condition on the loop
 * (wait_on_loop) or search the EventLog of host events, and settle joins both so a test can count
 * events once everything posted has arrived.
 */
#include "integration/device_engine.h"

#include "command_payloads.h"
#include "core/command_queue.h"
#include "device/device_commands.h"
#include "device/device_notify.h"
#include "device/device_record.h"
#include "link/link_session.h"

#include <ovrix.h>

#include <future>
#include <thread>

namespace {

// A command the engine ignores; its payload dies on the loop thread.
constexpr int LOOP_TASK_COMMAND = 1000;

// The engine does nothing with this command, so the work happens in the destructor, wherever the
// payload is freed. caller records the posting thread so the destructor can tell a delivered
// payload from a refused one.
struct LoopTask : CommandPayload {
    std::function<void()> task;
    std::promise<void> done;
    std::thread::id caller = std::this_thread::get_id();
    ~LoopTask() override
    {
        // A queue that refused the task frees it on the caller's thread.
        if (std::this_thread::get_id() != caller) {
            // Exceptions are swallowed so set_value below is still reached; otherwise run_on_loop
            // would wait forever.
            try {
                task();
            } catch (...) {
            }
        }
        // Set on both paths, so a refused task still releases the caller, just without having run.
        done.set_value();
    }
};

}  // namespace

void run_on_loop(const std::function<void()>& task)
{
    // Ownership passes to the queue. Whoever destroys the payload runs the task.
    auto payload = std::make_unique<LoopTask>();
    payload->task = task;
    std::future<void> done = payload->done.get_future();
    engine_queue_command(LOOP_TASK_COMMAND, std::move(payload));
    // Blocking here keeps the caller's reference captures alive for the task's whole run on the
    // loop.
    done.wait();
}

void DeviceEngine::SetUp()
{
    // Skips the test before the engine is touched, so TearDown's exit matches no init. Note that
    // GTEST_SKIP also applies to fixtures derived from this one.
    if (!devsim::Testbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";
    ASSERT_EQ(ovrix_engine_init(), 0);
    ovrix_engine_register_cb(EventLog::callback, 0);
}

void DeviceEngine::TearDown()
{
    ovrix_engine_exit();
}

// Static because the listener lambda in start captures nothing.
std::atomic<int> DeviceEngine::all_closed{0};

void DeviceEngine::start(const EngineSettings& settings)
{
    // Reset for each run because the static outlives any one test.
    all_closed = 0;
    DeviceListener listener{[] { ++all_closed; }};
    run_on_loop([settings, listener] { device_manager_start(settings, listener); });
    // device_notify_running is polled on the loop, like every other manager read, for up to 5
    // seconds.
    ASSERT_TRUE(wait_on_loop([] { return device_notify_running(); }, std::chrono::seconds(5)));
}

bool DeviceEngine::wait_on_loop(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is evaluated at least once, even with a zero timeout. The deadline is only
    // checked after each evaluation, and the 5 ms sleep happens off the loop so the loop keeps
    // working.
    for (;;) {
        bool held = false;
        run_on_loop([&] { held = condition(); });
        if (held)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    // Same filter as device_events, plus the status. The tests treat a null result as no match
    // within the timeout.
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
        // Counts the trainings answers logged so far. A new one proves the loop, and then
        // delivery, got past everything queued before it.
        size_t n = 0;
        for (const HostEvent& e : log.snapshot())
            n += e.json["event"].asInt() == OVRIX_EVENT_DOWNLOAD_GET_TRAININGS ? 1 : 0;
        return n;
    };
    size_t before = answers();
    // Asks the loop to send a trainings answer. Polling stops at the first new answer or after
    // 1000 × 5 ms, about 5 s, and returns quietly either way.
    run_on_loop([] { device_training_send(); });
    for (int i = 0; i < 1000 && answers() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void DeviceEngine::abort_link_at(const std::string& location)
{
    run_on_loop([location] {
        // An unknown location leaves nothing to disconnect.
        if (DeviceRecord* record = device_find_by_location(location))
            record->disconnect();
    });
}

int DeviceEngine::connection_at(const std::string& location)
{
    // Stays 0 when no record has this location.
    int id = 0;
    run_on_loop([&] {
        if (DeviceRecord* record = device_find_by_location(location))
            id = record->connection_id;
    });
    return id;
}

int DeviceEngine::wait_opened(const std::string& location, int other)
{
    int id = 0;
    wait_on_loop([&] {
        DeviceRecord* record = device_find_by_location(location);
        // Accepts only a record that has a link and whose connection differs from other. Otherwise
        // 0 keeps the poll going, and 0 is also what remains on time-out.
        id = record && record->connection_id != other && record->link ? record->connection_id : 0;
        return id != 0;
    });
    return id;
}

bool DeviceEngine::write_to(int connection_id, const std::string& text)
{
    // Stays false when no record has this connection.
    bool taken = false;
    run_on_loop([&] {
        if (DeviceRecord* record = device_find_by_connection(connection_id))
            taken = record->write(text.data(), text.size());
    });
    return taken;
}

bool DeviceEngine::wait_removed(const std::string& location)
{
    return wait_on_loop([&] {
        DeviceRecord* record = device_find_by_location(location);
        // A missing record does not count as removed. Only a known record that is no longer online
        // does.
        return record && !record->onlined;
    });
}
