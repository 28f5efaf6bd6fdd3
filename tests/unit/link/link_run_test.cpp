#include "unit/link/link_harness.h"

#include "link/link_internal.h"
#include "link/link_run.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct AddressCase {
    uint8_t mac[6];
    const char* text;
};

class RunAddressTest : public testing::TestWithParam<AddressCase> {};

// A UDP run reaches the device at the link-local address of its MAC, named
// in canonical text.
TEST_P(RunAddressTest, LinkLocalText)
{
    uint8_t address[16];
    link_local_address(GetParam().mac, address);
    EXPECT_EQ(link_address_text(address), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Macs, RunAddressTest,
                         testing::Values(AddressCase{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "fe80::21a:2bff:fe3c:4d5e"},
                                         AddressCase{{0x02, 0x00, 0x00, 0x12, 0x34, 0x56}, "fe80::ff:fe12:3456"},
                                         AddressCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "fe80::200:ff:fe00:0"},
                                         AddressCase{{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, "fe80::ff:fe00:0"},
                                         AddressCase{{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff},
                                                     "fe80::fcff:ffff:feff:ffff"}));

void sleep_until_set(const std::atomic<bool>& flag)
{
    while (!flag)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Whether the connection's run has been joined: its session has reached its
// end stage, or (closed) been freed.
bool run_joined(LinkHarness& h, int id)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool joined = false;
        h.run([&] {
            LinkSession* session = h.session(id);
            joined = session ? session->stage == STAGE_SUCCEEDED : link_sessions_gone();
        });
        if (joined || std::chrono::steady_clock::now() > end)
            return joined;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The download thread's progress reports reach the port as they were made,
// all before the run's end. Those still on their way when the port closes,
// and those made after, are dropped: the port, freed then, is never called.
TEST(LinkRunProgress, ReachesThePortUntilItIsLetGo)
{
    enum Moment { KEPT, CLOSED };
    struct ProgressCase {
        const char* name;
        Moment moment;
        std::vector<HeardProgress> heard;
        std::vector<std::string> statuses;
    };
    const ProgressCase cases[] = {
        {"kept", KEPT, {{10, 1}, {20, 1}, {20, 1}, {5, 1}, {100, 1}}, {OVRIX_STATUS_RUNNING, OVRIX_STATUS_SUCCEEDED}},
        {"closed", CLOSED, {{10, 1}}, {OVRIX_STATUS_RUNNING}},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> go{false};
        std::atomic<bool> reported{false};
        std::atomic<bool> release{false};
        devsim::LinkDevice device(devsim::LinkDeviceKind::SMUX);
        LinkHarness h;
        h.download = [&](const LinkRun& run) {
            link_run_report_progress(run, 10);
            sleep_until_set(go);
            for (int percent : {20, 20, 5})
                link_run_report_progress(run, percent);
            reported = true;
            sleep_until_set(release);
            link_run_report_progress(run, 100);
            return LinkRunOutcome{};
        };
        LinkOpenParams params;
        params.is_usb = true;
        int id = h.plug(device, params);
        h.advance(LINK_READY_DELAY_MS);
        ASSERT_TRUE(h.wait_until([&] { return h.progress(id) == std::vector<HeardProgress>{{10, 1}}; }));
        // The loop is held while the reports are made, so they are still on
        // their way when the port is let go.
        h.run([&] {
            go = true;
            sleep_until_set(reported);
            if (c.moment == CLOSED) {
                h.close(id);
                h.free_port(id);
            }
        });
        release = true;
        ASSERT_TRUE(run_joined(h, id));
        EXPECT_EQ(h.progress(id), c.heard);
        EXPECT_EQ(h.statuses(id), c.statuses);
    }
}

}  // namespace
