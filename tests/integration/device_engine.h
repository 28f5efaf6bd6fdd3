// A fixture for device tests that link the engine objects: the engine runs
// with its loop and host callback, simulated ports come from devsim, and the
// engine's log lines are read from its standard output.
#pragma once

#include "devsim/devsim.h"
#include "support/ovrix_host.h"

#include "device/device_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

// Runs `task` on the engine's loop thread and waits until it has run.
void run_on_loop(const std::function<void()>& task);

// The engine's stdout, line by line (the objects are not linked with the log
// capture, so their printf reaches the real stream).
class StdoutLines {
public:
    static StdoutLines& instance();
    bool wait_for(const std::string& fragment,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `n` lines hold the fragment.
    bool wait_count(const std::string& fragment, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Counts the lines printed so far, once the reader has caught up with them.
    size_t count(const std::string& fragment);
    // Forgets the lines printed so far, late ones included.
    void clear();

private:
    StdoutLines();
    void reader();
    void take_line(const std::string& line);
    // Prints a marker line and waits until the reader has passed it.
    void catch_up();
    size_t count_locked(const std::string& fragment);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    unsigned long markers_printed_ = 0;
    unsigned long markers_read_ = 0;
    int stdout_copy_ = -1;
    int pipe_read_ = -1;
};

class DeviceEngine : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the device manager and waits until its first listing is done;
    // its listener counts the reports in `all_closed`.
    void start(const EngineSettings& settings);
    static EngineSettings download_settings(bool usb_only, bool at_fallback, bool auto_enable);

    // The device events (5 and 6) whose locationInfo is `location`.
    std::vector<Json::Value> device_events(const std::string& location);
    // Waits for a device event at `location` with that status.
    Json::Value wait_status(const std::string& location, const std::string& status,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Lets events already posted reach the host.
    void settle();

    // What the link's abort does for a link still syncing: close the port at once.
    void abort_link_at(const std::string& location);
    int connection_at(const std::string& location);

    static std::atomic<int> all_closed;

    devsim::Testbed bed;
    EventLog log;
    StdoutLines& out = StdoutLines::instance();
};
