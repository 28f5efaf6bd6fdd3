// A fixture for device tests that link the engine objects: the engine runs
// with its loop and host callback, simulated ports come from devsim, and the
// device manager's state is read on the loop thread.
#pragma once

#include "devsim/devsim.h"
#include "support/ovrix_host.h"

#include "device/device_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Runs `task` on the engine's loop thread and waits until it has run.
void run_on_loop(const std::function<void()>& task);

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
    // The loop's write to the device of a connection; false when dropped at
    // once (no such connection, or its port is closed).
    bool write_to(int connection_id, const std::string& text);
    // Waits until the device at `location` has its port open with a link on
    // it, other than the connection `other`; its connection, 0 on time-out.
    int wait_opened(const std::string& location, int other = 0);
    // Waits until the device manager has taken the removal of the device at
    // `location` (its record is no longer online); false on time-out.
    bool wait_removed(const std::string& location);
    // Polls `condition` on the loop thread until it holds; false on time-out.
    static bool wait_on_loop(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    static std::atomic<int> all_closed;

    devsim::Testbed bed;
    EventLog log;
};
