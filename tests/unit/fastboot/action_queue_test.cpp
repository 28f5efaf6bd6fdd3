#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "output_capture.h"
#include "script_transport.h"

#include <gtest/gtest.h>

namespace {

class ActionQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        action_queue_clear();
        fastboot_error_free();
    }
    void TearDown() override { action_queue_clear(); }
};

TEST_F(ActionQueueTest, FailedStepStopsTheRunAndEmptiesTheQueue)
{
    ScriptTransport transport({"FAILno such thing", "OKAY"});
    action_queue_notice("a notice");
    action_queue_command("oem thing", "doing thing");
    action_queue_download("image", std::vector<uint8_t>(16, 1));
    OutputCapture capture;
    EXPECT_NE(action_queue_run(transport), 0);
    std::string output = capture.take();
    EXPECT_NE(output.find("a notice\ndoing thing\nFAILED (remote: no such thing)\n"), std::string::npos);
    EXPECT_EQ(output.find("Downloading"), std::string::npos);
    EXPECT_EQ(transport.texts, (std::vector<std::string>{"oem thing"}));
    EXPECT_EQ(action_queue_size(), 0u);
}

TEST_F(ActionQueueTest, SuccessfulStepsPrintTheirDuration)
{
    ScriptTransport transport({"OKAY", "OKAY"});
    action_queue_erase("system");
    action_queue_progress(0x1234);
    OutputCapture capture;
    EXPECT_EQ(action_queue_run(transport), 0);
    std::string output = capture.take();
    EXPECT_NE(output.find("Erasing 'system'...\nOKAY ["), std::string::npos);
    EXPECT_NE(output.find("setting total progress\nOKAY ["), std::string::npos);
    EXPECT_EQ(transport.texts, (std::vector<std::string>{"erase:system", "progress:1234"}));
}

TEST_F(ActionQueueTest, FailedUploadDoesNotStopTheRun)
{
    char buffer[16];
    ScriptTransport transport({"FAILno upload", "OKAY"});
    action_queue_upload(buffer, sizeof buffer);
    action_queue_command("complete", "");
    OutputCapture capture;
    EXPECT_EQ(action_queue_run(transport), 0);
    capture.take();

    ScriptTransport last({"FAILno upload"});
    action_queue_upload(buffer, sizeof buffer);
    EXPECT_NE(action_queue_run(last), 0);
}

TEST_F(ActionQueueTest, GetvarCopiesAtMostSizeMinusOne)
{
    std::string answer_text(124, 'v');
    ScriptTransport transport({"OKAY" + answer_text, "OKAY" + answer_text});
    std::string whole;
    std::string cut;
    action_queue_getvar("long", &whole, 129);
    action_queue_getvar("long", &cut, 10);
    EXPECT_EQ(action_queue_run(transport), 0);
    EXPECT_EQ(whole, answer_text);
    EXPECT_EQ(cut, std::string(9, 'v'));
}

TEST_F(ActionQueueTest, QueryFailureNamesTheCommand)
{
    ScriptTransport transport({"FAILunknown variable"});
    std::string answer;
    action_queue_getvar("platform", &answer, 129);
    OutputCapture capture;
    EXPECT_NE(action_queue_run(transport), 0);
    EXPECT_NE(capture.take().find("getvar:platform FAILED (remote: unknown variable)\n"), std::string::npos);
}

TEST_F(ActionQueueTest, WaitForDisconnectLeavesWithoutAnswer)
{
    ScriptTransport transport({"OKAY"});
    action_queue_command("complete", "waiting");
    action_queue_wait_disconnect();
    OutputCapture capture;
    EXPECT_EQ(action_queue_run(transport), 0);
    capture.take();
    EXPECT_EQ(transport.disconnects, 1);
}

struct RequireCase {
    bool invert;
    std::vector<std::string> values;
    std::string answer;
    bool passes;
};

class RequirementTest : public ActionQueueTest, public testing::WithParamInterface<RequireCase> {};

TEST_P(RequirementTest, Check)
{
    const RequireCase& c = GetParam();
    ScriptTransport transport({"OKAY" + c.answer});
    action_queue_require("", "product", c.invert, c.values);
    OutputCapture capture;
    EXPECT_EQ(action_queue_run(transport) == 0, c.passes);
    std::string output = capture.take();
    EXPECT_EQ(transport.texts, (std::vector<std::string>{"getvar:product"}));
    if (c.passes) {
        EXPECT_NE(output.find("Checking product\nOKAY ["), std::string::npos);
        return;
    }
    std::string expected = "FAILED\n\nDevice product is '" + c.answer + "'.\nUpdate " +
                           (c.invert ? "rejects" : "requires") + " '" + c.values[0] + "'";
    for (size_t i = 1; i < c.values.size(); ++i)
        expected += " or '" + c.values[i] + "'";
    expected += ".\n\n";
    EXPECT_NE(output.find(expected), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Values, RequirementTest,
    testing::Values(RequireCase{false, {"a", "b*"}, "a", true}, RequireCase{false, {"a", "b*"}, "bcd", true},
                    RequireCase{false, {"a", "b*"}, "b", true}, RequireCase{false, {"a", "b*"}, "c", false},
                    RequireCase{false, {"a", "b*"}, "ab", false}, RequireCase{true, {"a", "b*"}, "c", true},
                    RequireCase{true, {"a", "b*"}, "a", false}, RequireCase{true, {"a", "b*"}, "bcd", false},
                    RequireCase{false, {"*"}, "*", true}, RequireCase{false, {"*"}, "anything", false}));

TEST_F(ActionQueueTest, ClearDropsEveryStepUnrun)
{
    ScriptTransport transport({"OKAY"});
    action_queue_command("reboot", "rebooting");
    action_queue_download("image", std::vector<uint8_t>(8, 0));
    action_queue_clear();
    EXPECT_EQ(action_queue_size(), 0u);
    EXPECT_EQ(action_queue_run(transport), 0);
    EXPECT_TRUE(transport.texts.empty());
}

}  // namespace
