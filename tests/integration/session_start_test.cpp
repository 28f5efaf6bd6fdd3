// ovrix_download_start and ovrix_download_stop as a host sees them, and the
// order of a session's steps when the host does not wait for its events.
#include "integration/session_host.h"

namespace {

using SessionStart = SessionHost;

// Each step is awaited before the next, so this is the plain case: the start event must come
// before the stop event in the log, and no device needs to be attached for either.
TEST_F(SessionStart, StartAndStopWithNoDevices)
{
    ASSERT_TRUE(init_and_wait(path_argument(make_package(good_package_recipe()))).isMember("commands"));
    // The options ask for USB only with dumping off. The call returning 0 only means it was
    // accepted; the start event awaited next is what shows the session began.
    ASSERT_EQ(api.download_start(R"({"baudRate": 921600, "usbOnly": true, "dumpEnable": false})"), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).text.empty());
    ASSERT_EQ(api.download_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP).text.empty());

    // A position below zero would mean the start event never reached the log, so the order check
    // after it would prove nothing.
    int start_event = position_of_event(OVRIX_EVENT_DOWNLOAD_START);
    ASSERT_GE(start_event, 0);
    EXPECT_LT(start_event, position_of_event(OVRIX_EVENT_DOWNLOAD_STOP));
    // The stop event carries its code and nothing more, so a host must not expect other members in
    // it.
    EXPECT_EQ(events_of(OVRIX_EVENT_DOWNLOAD_STOP)[0].getMemberNames(), std::vector<std::string>{"event"});
}

// In all three cases download_start still returns 0, so the failure shows only as a log line; the
// checks after the loop require that none of them produced a start or stop event.
TEST_F(SessionStart, StartWithoutAUsablePackageFailsWithoutEvent)
{
    struct Case {
        const char* what;
        std::function<void()> before;
        const char* options;
        const char* named;  // what the line before the failure's names, or ""
    };
    std::string good = make_package(good_package_recipe());
    Json::Value recipe = good_package_recipe();
    // Writing 1 into entry 3's table magic gives a package whose load fails, which the second case
    // loads before starting.
    recipe["entries"][3]["table"]["magic"] = 1;
    std::string bad_table = make_package(recipe);
    // The cases run in order on one host, so each before step acts on whatever the previous case
    // left loaded.
    const Case cases[] = {
        {"nothing loaded", [] {}, "{}", ""},
        {"the load failed", [&] { init_and_wait(path_argument(bad_table)); }, "{}", ""},
        {"disabledGroups not an array", [&] { init_and_wait(path_argument(good)); }, R"({"disabledGroups": "G"})",
         "disabledGroups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Failure lines are counted before each case so that the wait looks only for a line this
        // case adds. The two macros join into one prefix string.
        size_t failures = count_logs(OVRIX_LOG_START_FAILED_PREFIX OVRIX_LOG_START_PREPARE_FAILED);
        c.before();
        ASSERT_EQ(api.download_start(c.options), 0);
        // The result is used as an index into log.snapshot(), so failure - 1 is the entry logged
        // just before the failure line.
        int failure = wait_for_start_failure(failures);
        ASSERT_GE(failure, 0);
        // Only the disabledGroups case names a member. The others give an empty string and skip
        // the check on the line before.
        if (*c.named) {
            std::vector<HostEvent> all = log.snapshot();
            // The line before the failure must name the offending option, here disabledGroups
            // given as a string rather than an array.
            EXPECT_TRUE(line_names(strip_log_prefix(all[failure - 1].json["message"].asString()), c.named));
        }
    }
    EXPECT_TRUE(events_of(OVRIX_EVENT_DOWNLOAD_START).empty());
    EXPECT_TRUE(events_of(OVRIX_EVENT_DOWNLOAD_STOP).empty());
}

// Init, start and stop are issued without waiting for init's event, three times over, and each
// round's events must still come out in call order.
TEST_F(SessionStart, InitAndStartBackToBackRunOneAfterTheOther)
{
    Json::Value recipe = good_package_recipe();
    // An 8,000,000-byte filler entry makes the load slower, so start is likely called while the
    // init is still working.
    recipe["entries"].append(json_of(R"({"name": "filler.bin", "size": 8000000})"));
    std::string init = path_argument(make_package(recipe));
    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(api.download_init(init.c_str()), 0);
        ASSERT_EQ(api.download_start("{}"), 0);
        // Rounds count from 1, so round n waits for the n-th start event of the whole log.
        // Streaming round tags a failure with the round it happened in.
        ASSERT_FALSE(wait_for_nth(OVRIX_EVENT_DOWNLOAD_START, round).isNull()) << round;
        ASSERT_EQ(api.download_stop(), 0);
        ASSERT_FALSE(wait_for_nth(OVRIX_EVENT_DOWNLOAD_STOP, round).isNull()) << round;
    }
    // Each round's init is answered before its start, and its start before its
    // stop. The machine's own serial ports (a virtual machine's ttyS0) may
    // arrive as device events in between, when their listing beats the stop.
    std::vector<int> codes;
    // Device and log events are dropped, since only the relative order of init, start and stop is
    // checked.
    for (const HostEvent& e : log.snapshot()) {
        int code = e.json["event"].asInt();
        if (code == OVRIX_EVENT_DOWNLOAD_INIT || code == OVRIX_EVENT_DOWNLOAD_START || code == OVRIX_EVENT_DOWNLOAD_STOP)
            codes.push_back(code);
    }
    // The expected list is this triple repeated three times, nine codes in all.
    std::vector<int> one = {OVRIX_EVENT_DOWNLOAD_INIT, OVRIX_EVENT_DOWNLOAD_START, OVRIX_EVENT_DOWNLOAD_STOP};
    std::vector<int> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(codes, expected);
    // Every init carries commands, so every one of the three loads succeeded.
    for (const Json::Value& event : events_of(OVRIX_EVENT_DOWNLOAD_INIT))
        EXPECT_TRUE(event.isMember("commands"));
}

// The second start is sent while the first session runs. It returns 0 like the first, and is
// refused only through a log line.
TEST_F(SessionStart, SecondStartIsRefusedWhileTheSessionRuns)
{
    ASSERT_TRUE(init_and_wait(path_argument(make_package(good_package_recipe()))).isMember("commands"));
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_EQ(api.download_start("{}"), 0);
    // The refusal is recognised by the start-failure prefix joined with the running reason.
    ASSERT_TRUE(wait_for_log(OVRIX_LOG_START_FAILED_PREFIX OVRIX_LOG_START_RUNNING));
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).text.empty());
    ASSERT_EQ(api.download_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP).text.empty());
    // settle() lets any late events arrive, so a start event from the refused call would still be
    // counted below.
    settle();
    EXPECT_EQ(events_of(OVRIX_EVENT_DOWNLOAD_START).size(), 1u);
    EXPECT_EQ(events_of(OVRIX_EVENT_DOWNLOAD_STOP).size(), 1u);
}

// Stop follows start with no wait, so it can arrive before the start has finished. The session
// must still emit its start event, then its stop.
TEST_F(SessionStart, StopBeforeTheStartHasCompletedStillEndsTheSession)
{
    std::string init = path_argument(make_package(good_package_recipe()));
    ASSERT_EQ(api.download_init(init.c_str()), 0);
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_EQ(api.download_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP).text.empty());
    int start_event = position_of_event(OVRIX_EVENT_DOWNLOAD_START);
    ASSERT_GE(start_event, 0);
    EXPECT_LT(start_event, position_of_event(OVRIX_EVENT_DOWNLOAD_STOP));
    EXPECT_EQ(events_of(OVRIX_EVENT_DOWNLOAD_START).size(), 1u);
    // The deferred-stop log line shows the stop was held back until the start completed.
    EXPECT_TRUE(log.has_log(OVRIX_LOG_STOP_DEFERRED));

    // The session is over: a new one can load and start.
    EXPECT_TRUE(init_and_wait(init).isMember("commands"));
    // This second start is counted together with the first session's, hence the 2 awaited next.
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_FALSE(wait_for_nth(OVRIX_EVENT_DOWNLOAD_START, 2).isNull());
}

// The package is handed over as bytes in memory; after stop, the engine must not keep using it.
TEST_F(SessionStart, AfterTheStopThePackageIsReleased)
{
    std::vector<uint8_t> bytes = read_file(make_package(good_package_recipe()));
    ASSERT_TRUE(init_and_wait(memory_argument(bytes)).isMember("commands"));
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_EQ(api.download_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP).text.empty());

    // The package is released: a start without a new init fails, though the
    // host's block still holds it.
    size_t failures = count_logs(OVRIX_LOG_START_FAILED_PREFIX OVRIX_LOG_START_PREPARE_FAILED);
    ASSERT_EQ(api.download_start("{}"), 0);
    // Failure lines were counted just before this start, so only a new failure satisfies the wait.
    EXPECT_GE(wait_for_start_failure(failures), 0);
    // Both counts stay at 1: the refused start added no start event and, with it, no stop.
    EXPECT_EQ(events_of(OVRIX_EVENT_DOWNLOAD_START).size(), 1u);
    EXPECT_EQ(events_of(OVRIX_EVENT_DOWNLOAD_STOP).size(), 1u);
}

TEST_F(SessionStart, EngineExitEndsARunningSession)
{
    std::string init = path_argument(make_package(good_package_recipe()));
    ASSERT_TRUE(init_and_wait(init).isMember("commands"));
    ASSERT_EQ(api.download_start("{}"), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).text.empty());
    // The engine exits while a session is running and is then initialised again in the same
    // process.
    ASSERT_EQ(api.engine_exit(), 0);
    ASSERT_EQ(api.engine_init(), 0);
    // The log's callback is registered again on the new engine before the next load.
    api.engine_register_cb(EventLog::callback, 0);
    EXPECT_TRUE(init_and_wait(init).isMember("commands"));
    ASSERT_EQ(api.download_start("{}"), 0);
    // The log kept the events from before the exit, so the new session's start is the second one.
    EXPECT_FALSE(wait_for_nth(OVRIX_EVENT_DOWNLOAD_START, 2).isNull());
}

}  // namespace
