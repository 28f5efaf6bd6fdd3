// A test of libovrix.so's jobs: the engine started for each test, its events
// collected, and a job run up to its event.
#pragma once

#include "support/ovrix_host.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <vector>

// The compact JSON text of `value`, as the exports take their arguments.
std::string text_of(const Json::Value& value);

class EngineFixture : public ::testing::Test {
protected:
    // `timeout`: how long nth_event and run wait by default.
    explicit EngineFixture(std::chrono::milliseconds timeout = std::chrono::seconds(60)) : timeout_(timeout) {}

    void SetUp() override;
    void TearDown() override;

    // The n-th (from 1) event with that code, a null one on time-out.
    HostEvent nth_event(int code, size_t n) { return nth_event(code, n, timeout_); }
    HostEvent nth_event(int code, size_t n, std::chrono::milliseconds timeout);
    size_t events_of(int code);
    // Runs one job and returns its event.
    HostEvent run(int (*job)(const char*), const Json::Value& args, int code);
    // The log lines of the job whose event came last: those after the event
    // before it.
    std::vector<std::string> job_lines();

    const OvrixApi& api = ovrix_api();
    EventLog log;

private:
    std::chrono::milliseconds timeout_;
};
