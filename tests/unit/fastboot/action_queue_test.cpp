/*
 * Tests the process-wide action queue: steps queued by the action_queue_* calls run in order
 * against a ScriptTransport, which replays scripted replies and records each text sent and each
 * disconnect. The queue and the global fastboot error persist across tests, so the fixture clears
 * both before each test and the queue after it. A failed step ends the run and drops the remaining
 * steps, while after a failed upload the run's status follows the commands that come later.
 */
#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "output_capture.h"
#include "script_transport.h"
#include "support/line_names.h"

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

// The notice prints without touching the transport; the command gets the FAIL reply, so the
// download is never sent and the queue is left empty.
TEST_F(ActionQueueTest, FailedStepStopsTheRunAndEmptiesTheQueue)
{
    ScriptTransport transport({"FAILno such thing", "OKAY"});
    action_queue_notice("a notice");
    action_queue_command("oem thing", "doing thing");
    action_queue_download("image", std::vector<uint8_t>(16, 1));
    OutputCapture capture;
    EXPECT_NE(action_queue_run(transport), 0);
    std::string output = capture.take();
    EXPECT_TRUE(a_line_names(output, {"a notice"}));
    EXPECT_TRUE(a_line_names(output, {"doing thing"}));
    EXPECT_EQ(fastboot_error(), "remote: no such thing");
    EXPECT_EQ(transport.texts, (std::vector<std::string>{"oem thing"}));
    EXPECT_EQ(action_queue_size(), 0u);
}

// The progress value goes out as hex digits without a prefix: 0x1234 becomes 'progress:1234'.
TEST_F(ActionQueueTest, SuccessfulStepsNameTheirPartition)
{
    ScriptTransport transport({"OKAY", "OKAY"});
    action_queue_erase("system");
    action_queue_progress(0x1234);
    OutputCapture capture;
    EXPECT_EQ(action_queue_run(transport), 0);
    std::string output = capture.take();
    EXPECT_TRUE(a_line_names(output, {"system"}));
    EXPECT_EQ(fastboot_error(), "");
    EXPECT_EQ(transport.texts, (std::vector<std::string>{"erase:system", "progress:1234"}));
}

// A failed upload followed by a successful command gives a run result of 0; the same upload on its
// own fails the run.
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

// The size works like a C buffer with room for a terminator: size 129 keeps all 124 characters,
// size 10 keeps only 9.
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
    EXPECT_TRUE(a_line_names(capture.take(), {"getvar:platform"}));
    EXPECT_EQ(fastboot_error(), "remote: unknown variable");
}

// Only one reply is scripted; the wait step reads none, and the transport counts one disconnect.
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

// invert flips the match; 'b*' accepts 'b' and 'bcd' but not 'ab', and a lone '*' matches only the
// answer '*'.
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
        EXPECT_EQ(fastboot_error(), "");
        return;
    }
    // On failure, the error quotes the device's answer.
    EXPECT_EQ(fastboot_error(), "device product is '" + c.answer + "'");
    // The operator learns what the update takes.
    EXPECT_TRUE(a_line_names(output, c.values)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Values, RequirementTest,
    testing::Values(RequireCase{false, {"a", "b*"}, "a", true}, RequireCase{false, {"a", "b*"}, "bcd", true},
                    RequireCase{false, {"a", "b*"}, "b", true}, RequireCase{false, {"a", "b*"}, "c", false},
                    RequireCase{false, {"a", "b*"}, "ab", false}, RequireCase{true, {"a", "b*"}, "c", true},
                    RequireCase{true, {"a", "b*"}, "a", false}, RequireCase{true, {"a", "b*"}, "bcd", false},
                    RequireCase{false, {"*"}, "*", true}, RequireCase{false, {"*"}, "anything", false}));

// A run on the cleared queue returns 0 and sends nothing.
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
