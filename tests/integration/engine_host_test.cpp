// The engine as a host sees it: loaded with dlopen, driven through exports.
#include "support/ovrix_host.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class EngineHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(api.engine_init(), 0);
        api.engine_register_cb(EventLog::callback, 0);
    }
    void TearDown() override { api.engine_exit(); }

    const OvrixApi& api = ovrix_api();
    EventLog log;
};

TEST_F(EngineHost, RegisterReturnsTheUserValue)
{
    EXPECT_EQ(api.engine_register_cb(EventLog::callback, 7), 7);
}

TEST_F(EngineHost, TextThatDoesNotParseIsRefusedWithItsLogLines)
{
    EXPECT_EQ(api.download_init("not json"), -1);
    ASSERT_FALSE(log.wait_for([](const HostEvent& e) {
        return e.json["message"].asString().find("Syntax error") != std::string::npos;
    }).text.empty());
    log.wait_for([](const HostEvent& e) { return strip_log_prefix(e.json["message"].asString()) == "\n"; });
    std::vector<std::string> lines = log.log_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "initializing ovrix release package...\n");
    EXPECT_EQ(lines[1], "Failed to parse configuration\n");
    EXPECT_EQ(lines[2], "* Line 1, Column 1\n");
    EXPECT_EQ(lines[3], "  Syntax error: value, object or array expected.\n");
    EXPECT_EQ(lines[4], "\n");
    for (const auto& e : log.snapshot()) {
        EXPECT_EQ(e.json["event"].asInt(), OVRIX_EVENT_SYSTEM_LOG);
        EXPECT_TRUE(std::regex_search(e.json["message"].asString(),
                                      std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} )")));
        EXPECT_EQ(e.json["locationInfo"].asString(), "");
        EXPECT_FALSE(e.on_host_thread);
    }
}

}  // namespace
