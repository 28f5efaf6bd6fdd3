/*
 * Drives link sessions end to end through LinkHarness against simulated devices. Each test plugs
 * one or two devsim::LinkDevice instances, moves the harness clock past LINK_READY_DELAY_MS or a
 * timeout with advance(), then checks statuses, stages, written bytes, restarts and disconnects.
 * Downloads are lambdas, or CommandLoop speaking getvar:product over SmuxTransport to a
 * MiniFastboot attached to the device. wait_timer_runs gives the link timer a few more turns to
 * show that nothing further happens. Session fields are read inside h.run(), on the loop thread.
 */
#include "unit/link/link_harness.h"
#include "unit/link/mini_fastboot.h"

#include "support/line_names.h"

#include "link/link_session.h"
#include "link/smux_transport.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

using devsim::LinkDevice;
using devsim::LinkDeviceKind;

// USB params with high speed on; tests that need full speed clear it afterwards.
LinkOpenParams usb_params()
{
    LinkOpenParams params;
    params.is_usb = true;
    params.high_speed = true;
    return params;
}

// Default-constructed params, used by the serial-line test that waits out LINK_TIMEOUT_UART_MS.
LinkOpenParams uart_params()
{
    return LinkOpenParams{};
}

std::string text_of(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A download that sends commands and reads their replies until released;
// a failed exchange fails the run with the reply as reason.
struct CommandLoop {
    // Set by the test to end the loop after the exchange in progress.
    std::atomic<bool> release{false};
    // Counts successful exchanges; tests wait for it to grow to show that replies flow.
    std::atomic<int> exchanges{0};
    std::atomic<bool> ended_aborted{false};  // the run saw itself aborted at its end

    // Release is checked only after an exchange, so at least one is made. A reply must start with
    // OKAY. For a reply "FAILflash" of 9 bytes the reason is the 5 bytes after the first four,
    // "flash"; a read of zero or less gives "link gone".
    LinkRunOutcome operator()(const LinkRun& run)
    {
        SmuxTransport transport(run);
        char reply[128];
        do {
            // 14 is the length of "getvar:product".
            transport.write("getvar:product", 14);
            int n = transport.read(reply, sizeof reply);
            if (n <= 0 || strncmp(reply, "OKAY", 4) != 0) {
                ended_aborted = link_run_aborted(run);
                return {true, n <= 0 ? "link gone" : std::string(reply + 4, n - 4)};
            }
            ++exchanges;
        } while (!release);
        return {};
    }
};

// Searches the whole list rather than the last status, since the session may already have moved
// past RUNNING.
bool reach_running(LinkHarness& h, int id)
{
    return h.wait_until([&] {
        std::vector<std::string> list = h.statuses(id);
        return std::find(list.begin(), list.end(), OVRIX_STATUS_RUNNING) != list.end();
    });
}

struct KindCase {
    LinkDeviceKind device;
    LinkKind link;
    // The host's sync token after the kind is known, looked for anywhere in the written bytes.
    const char* token;  // the host's sync token once the kind is known
    bool high_speed;
    ChannelKind channel;
    uint32_t write_limit;  // the run's
};

// Each kind reaches running, and its run's channel is the one of its kind.
TEST(LinkSession, EachKindReachesRunning)
{
    // A SMUX device on high-speed USB, and a NETIF device at high and at full speed; the two NETIF
    // cases differ only in the run's write limit.
    for (const KindCase& c :
         {KindCase{LinkDeviceKind::SMUX, LINK_SMUX, "UOVX~", true, ChannelKind::SMUX, LINK_WRITE_SIZE_HIGH_SPEED},
          KindCase{LinkDeviceKind::NETIF, LINK_NETIF, "UUUU~", true, ChannelKind::UDP, LINK_WRITE_SIZE_NETIF},
          KindCase{LinkDeviceKind::NETIF, LINK_NETIF, "UUUU~", false, ChannelKind::UDP,
                   LINK_WRITE_SIZE_FULL_SPEED}}) {
        SCOPED_TRACE(std::string(c.token) + (c.high_speed ? " high speed" : " full speed"));
        CommandLoop loop;
        MiniFastboot port;
        // The SMUX case expects the session's max_frame_payload to equal this 1024.
        LinkDevice device(c.device, 1024);
        device.set_port(&port);
        LinkOpenParams params = usb_params();
        params.high_speed = c.high_speed;
        params.order = 3;
        LinkHarness h;
        // Only SMUX runs exchange commands; UDP runs just wait for release, so the case ends in
        // success either way.
        h.download = [&](const LinkRun& run) {
            if (run.channel.kind == ChannelKind::SMUX)
                return loop(run);
            while (!loop.release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return LinkRunOutcome{};
        };
        int id = h.plug(device, params);
        h.advance(LINK_READY_DELAY_MS + 1);
        ASSERT_TRUE(reach_running(h, id));
        EXPECT_EQ(h.stage(id), STAGE_RUNNING);
        EXPECT_EQ(h.kind(id), c.link);
        // Every byte the host wrote is kept, so the token is found even among earlier probes.
        EXPECT_NE(text_of(h.written(id)).find(c.token), std::string::npos);
        h.run([&] {
            LinkSession* s = h.session(id);
            ASSERT_NE(s, nullptr);
            const LinkRun& run = s->run;
            EXPECT_EQ(run.session, s);
            EXPECT_EQ(run.connection_id, id);
            EXPECT_EQ(run.order, 3);
            EXPECT_EQ(run.channel.kind, c.channel);
            EXPECT_TRUE(run.channel.usb);
            EXPECT_EQ(run.channel.write_limit, c.write_limit);
            if (c.link == LINK_SMUX) {
                EXPECT_EQ(s->max_frame_payload, 1024);
            } else {
                // Expects the device MAC that RunAddressTest's first case turns into the same
                // link-local address.
                EXPECT_EQ(memcmp(s->device_mac, "\x00\x1a\x2b\x3c\x4d\x5e", 6), 0);
                EXPECT_EQ(memcmp(device.host_mac(), s->own_mac, 6), 0);
                EXPECT_EQ(link_address_text(run.channel.address), "fe80::21a:2bff:fe3c:4d5e");
                EXPECT_EQ(run.channel.port, 5554);
                EXPECT_EQ(run.channel.local_port, 60003);
            }
        });
        if (c.link == LINK_SMUX) {
            EXPECT_EQ(device.host_frame_payload(), 2000);
            // More than three exchanges show the SMUX channel carries replies both ways.
            EXPECT_TRUE(h.wait_until([&] { return loop.exchanges > 3; }));
        }
        loop.release = true;
        EXPECT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_SUCCEEDED; }));
        // Expects exactly two statuses, so no failure or OFFLINE slips in between.
        EXPECT_EQ(h.statuses(id), (std::vector<std::string>{OVRIX_STATUS_RUNNING, OVRIX_STATUS_SUCCEEDED}));
    }
}

// The clock is not advanced, so even after more than five tokens the session stays in SYNC, and
// its kind stays LINK_NETIF although the device is SMUX. Once the clock moves past the delay, the
// same device's answers count.
TEST(LinkSession, AnswersBeforeTheReadyDeadlineAreIgnored)
{
    LinkDevice device(LinkDeviceKind::SMUX);
    LinkHarness h;
    int id = h.plug(device, usb_params());
    EXPECT_TRUE(h.wait_until([&] { return device.tokens_seen() > 5; }));
    EXPECT_EQ(h.stage(id), STAGE_SYNC);
    EXPECT_EQ(h.kind(id), LINK_NETIF);
    h.advance(LINK_READY_DELAY_MS);
    EXPECT_TRUE(reach_running(h, id));
}

TEST(LinkSession, ProbesRepeatWhileTheDeviceIsSilent)
{
    struct ProbeCase {
        int32_t probe;
        std::string bytes;
    };
    // Each probe kind has its own byte pattern, repeated for as long as the device stays silent.
    for (const ProbeCase& c : {ProbeCase{PROBE_SYNC, "UUUU~"}, ProbeCase{PROBE_AT, "AT\r\n"},
                               ProbeCase{PROBE_PROD, "U~PROD~"}}) {
        SCOPED_TRACE(c.bytes);
        LinkDevice device(LinkDeviceKind::SMUX);
        device.set_silent(true);
        LinkOpenParams params = usb_params();
        params.probe_kind = c.probe;
        LinkHarness h;
        int id = h.plug(device, params);
        // Waits for four whole repetitions, for example 16 bytes of "AT\r\n".
        ASSERT_TRUE(h.wait_until([&] { return h.written(id).size() >= 4 * c.bytes.size(); }));
        h.advance(LINK_TIMEOUT_USB_MS + 1);
        ASSERT_TRUE(h.wait_timer_runs(id, 3));
        std::string written = text_of(h.written(id));
        // The written bytes must be whole repetitions of the pattern only, with no token or other
        // bytes mixed in.
        ASSERT_EQ(written.size() % c.bytes.size(), 0u);
        for (size_t i = 0; i < written.size(); i += c.bytes.size())
            ASSERT_EQ(written.substr(i, c.bytes.size()), c.bytes);
        // Silence before the link stands loses nothing.
        EXPECT_EQ(h.stage(id), STAGE_SYNC);
        EXPECT_TRUE(h.statuses(id).empty());
        EXPECT_EQ(h.restarts(id), 0);
        EXPECT_EQ(h.disconnects(id), 0);
    }
}

// With enable_once the device reaches RUNNING while the link stays in HANDSHAKE. Silence past the
// USB timeout sends the link back to SYNC with kind LINK_NETIF. After enable_once is cleared and
// the device speaks again, the link reaches running.
TEST(LinkSession, SilentHandshakeStartsOverAndEnableOnceHoldsTheLink)
{
    LinkDevice device(LinkDeviceKind::SMUX);
    LinkOpenParams params = usb_params();
    params.enable_once = true;
    LinkHarness h;
    int id = h.plug(device, params);
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(h.wait_until([&] { return device.stage() == devsim::DeviceStage::RUNNING; }));
    ASSERT_TRUE(h.wait_timer_runs(id, 3));
    EXPECT_EQ(h.stage(id), STAGE_HANDSHAKE);  // the answer is held back

    {
        // deliver() calls the device under the harness lock, so the device's state is changed
        // under it too.
        std::lock_guard guard(h.lock());
        device.set_silent(true);
    }
    h.advance(LINK_TIMEOUT_USB_MS + 1);
    ASSERT_TRUE(h.wait_stage(id, STAGE_SYNC));
    EXPECT_EQ(h.kind(id), LINK_NETIF);

    // The session is touched only on the loop thread.
    h.run([&] { link_clear_enable_once(*h.session(id)); });
    {
        std::lock_guard guard(h.lock());
        device.set_silent(false);
    }
    EXPECT_TRUE(reach_running(h, id));
}

TEST(LinkSession, BootTextIsLoggedOnlyWhileSyncing)
{
    CommandLoop loop;
    MiniFastboot port;
    LinkDevice device(LinkDeviceKind::SMUX);
    device.set_port(&port);
    // Only the first 7 bytes, "Hello\r\n", are sent; the trailing bytes stay in the array unsent.
    const uint8_t boot[] = "Hello\r\n\x01\x7f";
    device.send_raw(boot, 7);
    LinkHarness h;
    h.download = [&](const LinkRun& run) { return loop(run); };
    int id = h.plug(device, usb_params());
    // The device's text reaches the log until the link runs.
    ASSERT_TRUE(h.wait_until([&] { return a_line_names(h.log_lines(), {"Hello"}); }));
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(reach_running(h, id));
    {
        std::lock_guard guard(h.lock());
        const uint8_t later[] = "Later\r\n";
        // Text sent after RUNNING must not reach the log, which the last check confirms once the
        // run has ended.
        device.send_raw(later, 7);
    }
    EXPECT_TRUE(h.wait_until([&] { return loop.exchanges > 3; }));
    loop.release = true;
    EXPECT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_SUCCEEDED; }));
    EXPECT_FALSE(a_line_names(h.log_lines(), {"Later"}));
}

TEST(LinkSession, DownloadOutcomeBecomesTheStatus)
{
    struct OutcomeCase {
        bool failed;
        const char* error;
        const char* status;
        LinkStage stage;
    };
    for (const OutcomeCase& c : {OutcomeCase{false, "", OVRIX_STATUS_SUCCEEDED, STAGE_SUCCEEDED},
                                 OutcomeCase{true, "flash failed", OVRIX_STATUS_FAILED "flash failed", STAGE_FAILED}}) {
        SCOPED_TRACE(c.status);
        LinkDevice device(LinkDeviceKind::SMUX);
        LinkHarness h;
        h.download = [&](const LinkRun&) { return LinkRunOutcome{c.failed, c.error}; };
        int id = h.plug(device, usb_params());
        h.advance(LINK_READY_DELAY_MS);
        ASSERT_TRUE(h.wait_until([&] { return h.last_status(id) == c.status; }));
        EXPECT_EQ(h.stage(id), c.stage);
        // A finished run, failed or not, leaves the port open.
        EXPECT_EQ(h.disconnects(id), 0);  // the port stays open
    }
}

// Unplugging one device in each stage ends its session with the stage's
// status and leaves a second, running device alone.
TEST(LinkSession, UnplugInEachStageEndsOnlyThatDevice)
{
    enum Moment { IN_SYNC, IN_HANDSHAKE, IN_RUNNING, AFTER_SUCCESS, CLOSE_WHILE_RUNNING };
    struct UnplugCase {
        const char* name;
        Moment moment;
        std::vector<std::string> statuses;
    };
    // Unplugging during a run yields the CommandLoop's "link gone" failure before OFFLINE. A close
    // while running yields no OFFLINE at all, since nothing disconnects the port.
    const std::vector<UnplugCase> cases = {
        {"sync", IN_SYNC, {OVRIX_STATUS_OFFLINE}},
        {"handshake", IN_HANDSHAKE, {OVRIX_STATUS_OFFLINE}},
        {"running", IN_RUNNING, {OVRIX_STATUS_RUNNING, OVRIX_STATUS_FAILED "link gone", OVRIX_STATUS_OFFLINE}},
        {"succeeded", AFTER_SUCCESS, {OVRIX_STATUS_RUNNING, OVRIX_STATUS_SUCCEEDED, OVRIX_STATUS_OFFLINE}},
        {"closed while running", CLOSE_WHILE_RUNNING, {OVRIX_STATUS_RUNNING}},
    };
    for (const UnplugCase& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLoop healthy;
        CommandLoop victim;
        // Read by the download thread to send the victim's run to its own CommandLoop.
        std::atomic<int> victim_id{0};
        MiniFastboot port;
        MiniFastboot victim_port;
        LinkDevice other(LinkDeviceKind::SMUX);
        other.set_port(&port);
        LinkDevice device(LinkDeviceKind::SMUX);
        device.set_port(&victim_port);
        LinkHarness h;
        h.download = [&](const LinkRun& run) { return run.connection_id == victim_id ? victim(run) : healthy(run); };
        int other_id = h.plug(other, usb_params());
        LinkOpenParams params = usb_params();
        // enable_once keeps the victim in HANDSHAKE, and silence keeps it in SYNC.
        params.enable_once = c.moment == IN_HANDSHAKE;
        device.set_silent(c.moment == IN_SYNC);
        // Releasing before plugging lets the victim's loop end after its first exchange, so its
        // run succeeds.
        if (c.moment == AFTER_SUCCESS)
            victim.release = true;
        victim_id = h.plug(device, params);
        int id = victim_id;
        h.advance(LINK_READY_DELAY_MS);
        ASSERT_TRUE(reach_running(h, other_id));
        if (c.moment == IN_HANDSHAKE) {
            ASSERT_TRUE(h.wait_until([&] { return device.stage() == devsim::DeviceStage::RUNNING; }));
        } else if (c.moment == IN_RUNNING || c.moment == CLOSE_WHILE_RUNNING) {
            ASSERT_TRUE(h.wait_until([&] { return victim.exchanges > 2; }));
        } else if (c.moment == AFTER_SUCCESS) {
            ASSERT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_SUCCEEDED; }));
        }

        if (c.moment == CLOSE_WHILE_RUNNING)
            h.run([&] { EXPECT_FALSE(h.close(id)); });
        else
            h.unplug(id);
        // closed is set only by disconnect's deferred task, which a plain close never triggers.
        if (c.moment != CLOSE_WHILE_RUNNING) {
            ASSERT_TRUE(h.wait_until([&] { return h.closed(id); }));
        }
        EXPECT_TRUE(h.wait_until([&] { return h.statuses(id) == c.statuses; }));
        h.run([&] { EXPECT_EQ(h.session(id), nullptr); });
        // A run that the unplug or the close ended sees itself aborted.
        if (c.moment == IN_RUNNING || c.moment == CLOSE_WHILE_RUNNING)
            EXPECT_TRUE(h.wait_until([&] { return victim.ended_aborted.load(); }));
        else
            EXPECT_FALSE(victim.ended_aborted);

        // The healthy link goes on for a few turns; nothing more comes for the victim.
        int before = healthy.exchanges;
        // The healthy link must keep working, and three more timer turns must add nothing for the
        // victim.
        EXPECT_TRUE(h.wait_until([&] { return healthy.exchanges > before + 3; }));
        ASSERT_TRUE(h.wait_timer_runs(other_id, 3));
        EXPECT_EQ(h.statuses(id), c.statuses);
        // Only an unplug disconnects the port, and it does so once.
        EXPECT_EQ(h.disconnects(id), c.moment == CLOSE_WHILE_RUNNING ? 0 : 1);
        EXPECT_EQ(h.stage(other_id), STAGE_RUNNING);
        healthy.release = true;
        EXPECT_TRUE(h.wait_until([&] { return h.last_status(other_id) == OVRIX_STATUS_SUCCEEDED; }));
    }
}

// Link silence counts only while the host waits for the device.
TEST(LinkSession, HostPauseDoesNotFailAHealthyDevice)
{
    // Tells the test that the run has made its first exchange and stopped between exchanges.
    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};
    std::string second_reply;
    MiniFastboot port;
    LinkDevice device(LinkDeviceKind::SMUX);
    device.set_port(&port);
    LinkHarness h;
    h.download = [&](const LinkRun& run) {
        SmuxTransport transport(run);
        char reply[128];
        transport.write("getvar:product", 14);
        int n = transport.read(reply, sizeof reply);
        paused = true;
        while (!resume)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        transport.write("getvar:product", 14);
        n = transport.read(reply, sizeof reply);
        // Guards against a failed read, whose count would be zero or negative.
        second_reply.assign(reply, n > 0 ? n : 0);
        return LinkRunOutcome{second_reply != "OKAY", ""};
    };
    int id = h.plug(device, usb_params());
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(h.wait_until([&] { return paused.load(); }));
    // Advances ten USB timeouts while the host is not waiting for a reply, which must not count as
    // silence.
    h.advance(10 * LINK_TIMEOUT_USB_MS);
    ASSERT_TRUE(h.wait_timer_runs(id, 3));
    resume = true;
    ASSERT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_SUCCEEDED; }));
    EXPECT_EQ(second_reply, "OKAY");
}

// Silence while the reader waits produces one synthetic "FAILno response" reply and one FAILED
// status. It causes no restart and no disconnect, even after three more timer turns.
TEST(LinkSession, SilenceWhileWaitingFailsTheExchangeOnce)
{
    std::atomic<bool> waiting{false};
    std::string reply_text;
    LinkDevice device(LinkDeviceKind::SMUX);
    LinkHarness h;
    h.download = [&](const LinkRun& run) {
        SmuxTransport transport(run);
        char reply[128];
        waiting = true;
        transport.write("getvar:product", 14);
        int n = transport.read(reply, sizeof reply);
        reply_text.assign(reply, n > 0 ? n : 0);
        return LinkRunOutcome{true, reply_text.substr(4)};
    };
    int id = h.plug(device, usb_params());
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(h.wait_until([&] { return waiting.load(); }));
    // The clock moves only after the reader is waiting, so the silence falls inside the wait.
    ASSERT_TRUE(h.wait_reader_waiting(id));
    h.advance(LINK_TIMEOUT_USB_MS + 1);
    ASSERT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_FAILED "no response"; }));
    EXPECT_EQ(reply_text, "FAILno response");
    ASSERT_TRUE(h.wait_timer_runs(id, 3));
    EXPECT_EQ(h.statuses(id), (std::vector<std::string>{OVRIX_STATUS_RUNNING, OVRIX_STATUS_FAILED "no response"}));
    EXPECT_EQ(h.restarts(id), 0);
    EXPECT_EQ(h.disconnects(id), 0);
}

// The default download succeeds at once. Silence past the UART timeout then restarts the line
// once, and three more timer turns add no second restart.
TEST(LinkSession, SilentPlainSerialLineIsRestartedOnce)
{
    LinkDevice device(LinkDeviceKind::SMUX);
    LinkHarness h;
    int id = h.plug(device, uart_params());
    h.advance(LINK_READY_DELAY_MS + 1);
    ASSERT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_SUCCEEDED; }));
    h.advance(LINK_TIMEOUT_UART_MS + 1);
    ASSERT_TRUE(h.wait_until([&] { return h.restarts(id) == 1; }));
    ASSERT_TRUE(h.wait_timer_runs(id, 3));
    EXPECT_EQ(h.restarts(id), 1);
}

// After success a USB link neither restarts nor leaves STAGE_SUCCEEDED, even after ten timeouts.
TEST(LinkSession, UsbLinkStaysInItsEndStage)
{
    LinkDevice device(LinkDeviceKind::SMUX);
    LinkHarness h;
    int id = h.plug(device, usb_params());
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(h.wait_until([&] { return h.last_status(id) == OVRIX_STATUS_SUCCEEDED; }));
    h.advance(10 * LINK_TIMEOUT_USB_MS);
    ASSERT_TRUE(h.wait_timer_runs(id, 3));
    EXPECT_EQ(h.restarts(id), 0);
    EXPECT_EQ(h.stage(id), STAGE_SUCCEEDED);
}

// The silent device keeps the first session in SYNC. A second link_open on the same port returns
// null and leaves one session. The final close returns true because that session was the last.
TEST(LinkSession, SecondOpenOfAConnectionIsRefused)
{
    LinkDevice device(LinkDeviceKind::SMUX);
    device.set_silent(true);
    LinkHarness h;
    int id = h.plug(device, usb_params());
    h.run([&] { EXPECT_EQ(link_open(h.port(id), usb_params()), nullptr); });
    h.run([&] { EXPECT_EQ(link_session_count(), 1u); });
    h.run([&] { EXPECT_TRUE(h.close(id)); });
}

}  // namespace
