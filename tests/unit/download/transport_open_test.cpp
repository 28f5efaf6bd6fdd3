#include "download/download_thread.h"
#include "download/transport_open.h"
#include "link/link_session.h"
#include "link/smux_transport.h"
#include "output_capture.h"
#include "support/line_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

// A typed-frame channel is the link's transport, USB or not as the channel says.
TEST(TransportOpen, TheChannelChoosesTheTransportAndTheLinkKind)
{
    LinkSession session;
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "usb" : "uart");
        session.run.channel.usb = usb;
        std::unique_ptr<Transport> transport = transport_open(session.run);
        ASSERT_NE(transport, nullptr);
        EXPECT_NE(dynamic_cast<SmuxTransport*>(transport.get()), nullptr);
        EXPECT_EQ(transport->context.usb_link, usb);
    }
}

// A UDP device that does not answer is waited for by its address; the
// device's removal ends the wait.
TEST(TransportOpen, AnUnansweredUdpDeviceIsNamedUntilTheRunIsAborted)
{
    LinkSession session;
    LinkChannel& channel = session.run.channel;
    channel.kind = ChannelKind::UDP;
    const uint8_t address[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};
    std::copy(address, address + 16, channel.address);
    channel.port = 5554;
    session.aborted = true;
    OutputCapture capture;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transport_open(session.run), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(a_line_names(capture.take(), {"fe80::21a:2bff:fe3c:4d5e"}));
}

// A download session's run without a loaded package fails at once with that
// reason; a production-mode run needs none and goes on to the device's
// identity query, which fails here on a link that is gone.
TEST(DownloadThread, OnlyADownloadSessionsRunNeedsAPackage)
{
    for (bool production : {false, true}) {
        SCOPED_TRACE(production ? "production mode" : "download session");
        LinkSession session;
        session.run.production = production;
        session.aborted = true;
        OutputCapture capture;
        LinkRunOutcome outcome = download_thread_main(session.run);
        std::string output = capture.take();
        EXPECT_TRUE(outcome.failed);
        EXPECT_FALSE(outcome.reason.empty());
        EXPECT_EQ(outcome.reason == "no release package is loaded", !production) << outcome.reason;
        EXPECT_EQ(output.find("processing command [get bootrom info]") != std::string::npos, production) << output;
        EXPECT_EQ(output.find("BOARD_ID"), std::string::npos);
    }
}

}  // namespace
