// A host that drives download sessions through the exports.
#pragma once

#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "unit/download/package_fixture.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

class SessionHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(api.engine_init(), 0);
        api.engine_register_cb(EventLog::callback, 0);
    }
    void TearDown() override { api.engine_exit(); }

    static std::string memory_argument(const std::vector<uint8_t>& bytes)
    {
        Json::Value root;
        root["address"] = Json::UInt64(reinterpret_cast<uintptr_t>(bytes.data()));
        root["size"] = Json::UInt64(bytes.size());
        return Json::FastWriter().write(root);
    }

    // The events with this code, in order.
    std::vector<Json::Value> events_of(int code)
    {
        std::vector<Json::Value> out;
        for (const HostEvent& e : log.snapshot())
            if (e.json["event"].asInt() == code)
                out.push_back(e.json);
        return out;
    }

    // Position of the first event (of any code) for which `match` holds; -1 when none.
    int position(const std::function<bool(const HostEvent&)>& match)
    {
        std::vector<HostEvent> all = log.snapshot();
        auto it = std::find_if(all.begin(), all.end(), match);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }
    int position_of_log(const std::string& fragment)
    {
        return position([&](const HostEvent& e) {
            return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG &&
                   e.json["message"].asString().find(fragment) != std::string::npos;
        });
    }
    int position_of_event(int code, int nth = 0)
    {
        return position([&](const HostEvent& e) { return e.json["event"].asInt() == code && nth-- == 0; });
    }

    // Waits for a log line; true when it came.
    bool wait_for_log(const std::string& fragment)
    {
        return !log.wait_for([&](const HostEvent& e) {
                       return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG &&
                              e.json["message"].asString().find(fragment) != std::string::npos;
                   }).text.empty();
    }

    // Every earlier session job has ended once an init queued after them is
    // answered (in an idle session: a running one refuses the init at once).
    void settle() { init_and_wait(path_argument("/nonexistent/settle.zip")); }

    // Waits for the line of a start that failed to prepare, the next after
    // the `before` such lines seen so far; its position, -1 on time-out.
    int wait_for_start_failure(size_t before)
    {
        auto failure = [](const HostEvent& e) {
            return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG &&
                   strip_log_prefix(e.json["message"].asString()) ==
                       OVRIX_LOG_START_FAILED_PREFIX OVRIX_LOG_START_PREPARE_FAILED "\n";
        };
        size_t seen = 0;
        if (log.wait_for([&](const HostEvent& e) { return failure(e) && ++seen > before; }).text.empty())
            return -1;
        seen = 0;
        return position([&](const HostEvent& e) { return failure(e) && ++seen > before; });
    }

    // Waits for the n-th (from 1) event of a code.
    Json::Value wait_for_nth(int code, size_t n)
    {
        size_t seen = 0;
        return log.wait_for([&](const HostEvent& e) {
                      return e.json["event"].asInt() == code && ++seen == n;
                  }).json;
    }

    size_t count_logs(const std::string& fragment)
    {
        size_t n = 0;
        for (const std::string& line : log.log_lines())
            n += line.find(fragment) != std::string::npos;
        return n;
    }

    Json::Value init_and_wait(const std::string& argument)
    {
        size_t before = events_of(OVRIX_EVENT_DOWNLOAD_INIT).size();
        EXPECT_EQ(api.download_init(argument.c_str()), 0);
        Json::Value event = wait_for_nth(OVRIX_EVENT_DOWNLOAD_INIT, before + 1);
        EXPECT_FALSE(event.isNull()) << "no init event";
        return event;
    }

    const OvrixApi& api = ovrix_api();
    EventLog log;
};
