// A plan whose command texts hold a control character is refused at the load:
// the init event comes without the plan, after a line naming the command and
// its member, and the start that follows prepares nothing.
#include "integration/session_host.h"

namespace {

using PlanTexts = SessionHost;

TEST_F(PlanTexts, ControlCharactersInCommandTextsRefuseThePackage)
{
    struct Case {
        Json::ArrayIndex command;
        const char* member;
        std::string text;
    };
    const Case cases[] = {
        {1, "partition", std::string("boot\0", 5)},
        {1, "image", "boot.img\n"},
        {1, "group", "G\t"},
        {3, "partition", "all\x7f"},
        {0, "name", "\x1btotal"},
    };
    size_t failed_starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " of command " + std::to_string(c.command));
        Json::Value recipe = good_package_recipe();
        recipe["entries"][0]["json"][c.command][c.member] = c.text;
        size_t n = events_of(OVRIX_EVENT_DOWNLOAD_INIT).size();
        Json::Value event = init_and_wait(path_argument(make_package(recipe)));
        EXPECT_EQ(event.getMemberNames(), std::vector<std::string>{"event"});
        std::vector<HostEvent> all = log.snapshot();
        int event_at = position_of_event(OVRIX_EVENT_DOWNLOAD_INIT, static_cast<int>(n));
        std::string reason;
        for (int i = event_at - 1; i >= 0 && reason.empty(); --i)
            if (all[static_cast<size_t>(i)].json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG)
                reason = strip_log_prefix(all[static_cast<size_t>(i)].json["message"].asString());
        EXPECT_TRUE(line_names(reason, std::to_string(c.command)) && line_names(reason, c.member)) << reason;

        EXPECT_EQ(api.download_start("{}"), 0);
        EXPECT_GE(wait_for_start_failure(failed_starts++), 0);
    }
    EXPECT_EQ(count_logs(OVRIX_LOG_PACKAGE_LOADED), 0u);
}

}  // namespace
