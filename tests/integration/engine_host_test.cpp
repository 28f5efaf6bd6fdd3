// The engine as a host sees it: loaded with dlopen, driven through exports.
#include "support/line_names.h"
#include "support/ovrix_host.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;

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

bool is_log(const HostEvent& e, const std::string& line)
{
    return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG &&
           strip_log_prefix(e.json["message"].asString()) == line;
}

TEST_F(EngineHost, RegisterReturnsTheUserValueAndEventsCarryIt)
{
    EXPECT_EQ(api.engine_register_cb(EventLog::callback, 7), 7);
    ASSERT_EQ(api.release_list_products("{}"), 0);
    HostEvent e = log.wait_for_event(OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
    EXPECT_EQ(e.user, 7);
    EXPECT_FALSE(e.on_host_thread);
}

TEST_F(EngineHost, EventTextsAreStyledJson)
{
    ASSERT_EQ(api.release_list_products("{\"path\": \"/nowhere\"}"), 0);
    HostEvent e = log.wait_for_event(OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
    EXPECT_EQ(e.text, "{\n   \"event\" : 7,\n   \"products\" : null\n}\n");
    HostEvent line = log.wait_for_event(OVRIX_EVENT_SYSTEM_LOG);
    std::regex layout(R"(\{\n   "event" : 0,\n   "locationInfo" : "",\n   "message" : ".*\\n"\n\}\n)");
    EXPECT_TRUE(std::regex_match(line.text, layout)) << line.text;
}

TEST_F(EngineHost, TextThatDoesNotParseIsRefusedWithItsLogLines)
{
    EXPECT_EQ(api.download_init("not json"), -1);
    bool refused = false;
    HostEvent reason = log.wait_for([&](const HostEvent& e) {
        if (is_log(e, OVRIX_LOG_BAD_DOCUMENT "\n")) {
            refused = true;
            return false;
        }
        return refused && e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG;
    });
    ASSERT_TRUE(refused);
    ASSERT_FALSE(reason.text.empty()) << "no reason after the refusal";
    EXPECT_NE(strip_log_prefix(reason.json["message"].asString()), "\n");
    for (const auto& e : log.snapshot()) {
        EXPECT_TRUE(std::regex_search(e.json["message"].asString(),
                                      std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} )")));
        EXPECT_EQ(e.json["locationInfo"].asString(), "");
    }
}

TEST_F(EngineHost, MembersOfTheWrongTypeAreRefusedLikeBadText)
{
    struct Case {
        int (*call)(const char*);
        const char* json;
    };
    const Case refused[] = {
        {api.download_start, "[]"},
        {api.download_start, "{\"usbOnly\": \"yes\"}"},
        {api.download_start, "{\"baudRate\": 1e12}"},
        {api.download_init, "{\"size\": -1}"},
        {api.download_init, "{\"path\": {}}"},
        {api.download_enable_device, "{\"path\": [1]}"},
        {api.download_enable_device, "7"},
        {api.download_init, nullptr},
    };
    for (const Case& c : refused)
        EXPECT_EQ(c.call(c.json), -1) << (c.json ? c.json : "null");
    // The reasons name the member.
    EXPECT_TRUE(log.wait_for([](const HostEvent& e) {
        return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG &&
               line_names(strip_log_prefix(e.json["message"].asString()), "usbOnly");
    }).json.isObject());
    EXPECT_FALSE(log.wait_for([](const HostEvent& e) { return is_log(e, OVRIX_LOG_BAD_DOCUMENT "\n"); })
                     .text.empty());
}

TEST_F(EngineHost, TrainingElementsOfTheWrongShapeAreSkipped)
{
    EXPECT_EQ(api.download_config_trainings("[1, {\"locationInfo\": 5, \"order\": \"x\"}]"), 0);
    EXPECT_EQ(api.download_config_trainings("{\"not\": \"an array\"}"), 0);
    // Taken, not refused: the engine answers the next command, and no
    // refusal came before it.
    ASSERT_EQ(api.download_get_trainings(), 0);
    HostEvent answer = log.wait_for_event(OVRIX_EVENT_DOWNLOAD_GET_TRAININGS);
    ASSERT_TRUE(answer.json.isObject());
    EXPECT_EQ(answer.json["trainings"], Json::Value(Json::arrayValue));
    for (const auto& e : log.snapshot())
        EXPECT_FALSE(is_log(e, OVRIX_LOG_BAD_DOCUMENT "\n"));
}

TEST_F(EngineHost, CommandsFromManyThreadsAreEachRunOnce)
{
    constexpr int PER_THREAD = 500;
    std::atomic<int> answered{0};
    log.on_event = [&](const HostEvent& e) {
        answered += e.json["event"].asInt() == OVRIX_EVENT_RELEASE_GENERATE;
    };
    auto worker = [&] {
        for (int i = 0; i < PER_THREAD; ++i)
            ASSERT_EQ(api.release_generate("{}"), 0);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Commands run in the order queued and their events come in that order:
    // once a later command is answered, every earlier one has been, as often
    // as it ran.
    ASSERT_EQ(api.release_list_products("{}"), 0);
    ASSERT_TRUE(log.wait_for_event(OVRIX_EVENT_RELEASE_LIST_PRODUCTS, 20s).json.isObject());
    EXPECT_EQ(answered.load(), 2 * PER_THREAD);
}

TEST_F(EngineHost, CallbackCanQueueCommandsAndIsNeverEnteredTwice)
{
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> answered{false};
    log.on_event = [&](const HostEvent& e) {
        if (inside.fetch_add(1) != 0)
            overlaps++;
        if (e.json["event"].asInt() == OVRIX_EVENT_RELEASE_KEYGEN && !answered.exchange(true)) {
            EXPECT_EQ(api.release_sign("{}"), 0);
        }
        std::this_thread::sleep_for(1ms);
        inside--;
    };
    ASSERT_EQ(api.release_keygen("{}"), 0);
    EXPECT_TRUE(log.wait_for_event(OVRIX_EVENT_RELEASE_SIGN).json.isObject());
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(EngineLifecycle, ThreadPoolSizeIsSetForTheHost)
{
    ASSERT_EQ(ovrix_api().engine_init(), 0);
    EXPECT_STREQ(getenv("UV_THREADPOOL_SIZE"), "32");
    ovrix_api().engine_exit();
}

TEST(EngineLifecycle, OutOfOrderCallsNeitherCrashNorHang)
{
    const OvrixApi& api = ovrix_api();
    EXPECT_EQ(api.engine_exit(), 0);              // before init
    EXPECT_EQ(api.download_get_trainings(), -1);  // nothing runs to take it
    EXPECT_EQ(api.download_stop(), -1);
    EXPECT_EQ(api.download_cust("boot", nullptr), 0);
    EXPECT_EQ(api.engine_init(), 0);
    EXPECT_EQ(api.engine_init(), 0);              // twice
    EXPECT_EQ(api.engine_exit(), 0);
    EXPECT_EQ(api.engine_exit(), 0);              // twice
    EXPECT_EQ(api.release_keygen("{}"), -1);      // after exit
}

TEST(EngineLifecycle, RepeatedRunsDeliverEventsEachTime)
{
    const OvrixApi& api = ovrix_api();
    for (int run = 0; run < 3; ++run) {
        EventLog log;
        ASSERT_EQ(api.engine_init(), 0);
        api.engine_register_cb(EventLog::callback, run);
        ASSERT_EQ(api.release_list_images("{}"), 0);
        HostEvent e = log.wait_for_event(OVRIX_EVENT_RELEASE_LIST_IMAGES);
        EXPECT_EQ(e.user, run);
        api.engine_exit();
    }
}

TEST(EngineLifecycle, ExitWaitsForTheRunningCallbackAndDropsTheRest)
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    std::atomic<int> calls{0};
    std::atomic<bool> in_callback{false};
    log.on_event = [&](const HostEvent&) {
        calls++;
        in_callback = true;
        std::this_thread::sleep_for(300ms);
        in_callback = false;
    };
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
    for (int i = 0; i < 20; ++i)
        api.release_list_images("{}");
    while (!in_callback)
        std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    api.engine_exit();
    EXPECT_FALSE(in_callback);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    int after_exit = calls;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls.load(), after_exit);
    EXPECT_LT(after_exit, 40);  // 20 log lines and 20 events were queued
}

TEST(EngineLifecycle, ExitFromInsideTheCallbackReturns)
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    std::atomic<int> exit_result{-2};
    log.on_event = [&](const HostEvent& e) {
        if (e.json["event"].asInt() == OVRIX_EVENT_RELEASE_KEYGEN)
            exit_result = api.engine_exit();
    };
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
    ASSERT_EQ(api.release_keygen("{}"), 0);
    log.wait_for_event(OVRIX_EVENT_RELEASE_KEYGEN);
    for (int i = 0; i < 500 && exit_result == -2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exit_result.load(), 0);
    // The next run starts cleanly once the deferred exit has finished.
    log.on_event = nullptr;
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
    ASSERT_EQ(api.release_sign("{}"), 0);
    EXPECT_TRUE(log.wait_for_event(OVRIX_EVENT_RELEASE_SIGN).json.isObject());
    api.engine_exit();
}

TEST(EngineLifecycle, HostOutputIsNeverCaptured)
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
    printf("HOST-LINE\n");
    fprintf(stderr, "HOST-ERR\n");
    fflush(stdout);
    api.release_keygen("{}");
    log.wait_for_event(OVRIX_EVENT_RELEASE_KEYGEN);
    api.engine_exit();
    for (const auto& e : log.snapshot())
        EXPECT_EQ(e.text.find("HOST-"), std::string::npos) << e.text;
}

}  // namespace
