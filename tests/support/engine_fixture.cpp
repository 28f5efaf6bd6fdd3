/*
 * Starts the engine with EventLog::callback registered before each test and exits it after; events
 * are found in the shared log by code and count. run waits for the (k+1)-th event of its code when
 * k such events were logged before the job began.
 */
#include "support/engine_fixture.h"

std::string text_of(const Json::Value& value)
{
    return Json::FastWriter().write(value);
}

void EngineFixture::SetUp()
{
    ASSERT_EQ(api.engine_init(), 0);
    api.engine_register_cb(EventLog::callback, 0);
}

void EngineFixture::TearDown()
{
    api.engine_exit();
}

HostEvent EngineFixture::nth_event(int code, size_t n, std::chrono::milliseconds timeout)
{
    size_t seen = 0;
    // The && skips the increment for other codes, so seen counts only events of that code.
    return log.wait_for([&](const HostEvent& e) { return e.json["event"].asInt() == code && ++seen == n; }, timeout);
}

size_t EngineFixture::events_of(int code)
{
    size_t count = 0;
    for (const auto& e : log.snapshot())
        count += e.json["event"].asInt() == code;
    return count;
}

HostEvent EngineFixture::run(int (*job)(const char*), const Json::Value& args, int code)
{
    size_t before = events_of(code);
    EXPECT_EQ(job(text_of(args).c_str()), 0);
    return nth_event(code, before + 1);
}

std::vector<std::string> EngineFixture::job_lines()
{
    std::vector<HostEvent> all = log.snapshot();
    size_t end = all.size();
    // Trailing log lines are skipped; all[end - 1] is then the job's event, and the log lines just
    // before it are collected back to the previous non-log event.
    while (end > 0 && all[end - 1].json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG)
        --end;
    std::vector<std::string> lines;
    for (size_t i = end > 0 ? end - 1 : 0; i > 0 && all[i - 1].json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG; --i)
        lines.insert(lines.begin(), strip_log_prefix(all[i - 1].json["message"].asString()));
    return lines;
}
