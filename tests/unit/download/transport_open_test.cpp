#include "download/download_thread.h"
#include "download/transport_open.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "link/link_session.h"
#include "output_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct AddressCase {
    uint8_t mac[6];
    const char* text;
};

class AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, LinkLocalText)
{
    EXPECT_EQ(transport_ipv6_address_text(GetParam().mac), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Macs, AddressTest,
                         testing::Values(AddressCase{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "fe80::21a:2bff:fe3c:4d5e"},
                                         AddressCase{{0x02, 0x00, 0x00, 0x12, 0x34, 0x56}, "fe80::ff:fe12:3456"},
                                         AddressCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "fe80::200:ff:fe00:0"},
                                         AddressCase{{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, "fe80::ff:fe00:0"},
                                         AddressCase{{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff},
                                                     "fe80::fcff:ffff:feff:ffff"}));

TEST(ConnectionString, NamesLinkAndChannel)
{
    LinkSession session;
    session.kind = LINK_SMUX;
    session.is_usb = true;
    EXPECT_EQ(connection_string(session), "usb:smux");
    session.is_usb = false;
    EXPECT_EQ(connection_string(session), "uart:smux");
    session.kind = LINK_NETIF;
    session.is_usb = true;
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    memcpy(session.device_mac, mac, 6);
    EXPECT_EQ(connection_string(session), "usb:udp:fe80::21a:2bff:fe3c:4d5e");
    session.kind = static_cast<LinkKind>(7);
    EXPECT_EQ(connection_string(session), "usb:unknown");
}

TEST(TransportOpen, PrefixSetsTheLinkKind)
{
    OutputCapture capture;
    EXPECT_EQ(transport_open("usb:udp:[fe80::1", 3), nullptr);
    EXPECT_NE(capture.take().find("error: Invalid network address '[fe80::1': "), std::string::npos);
    std::unique_ptr<Transport> uart = transport_open("uart:smux", 3);
    ASSERT_NE(uart, nullptr);
    EXPECT_FALSE(uart->context.usb_link);
    std::unique_ptr<Transport> usb = transport_open("usb:smux", 3);
    ASSERT_NE(usb, nullptr);
    EXPECT_TRUE(usb->context.usb_link);
}

struct ThreadCase {
    LinkKind kind;
    uint32_t max_write;
    uint32_t after;
};

class DownloadThreadTest : public testing::TestWithParam<ThreadCase> {};

// Without a loaded package the run fails at once; the thread still stores
// the outcome and wakes the loop.
TEST_P(DownloadThreadTest, StoresTheOutcomeAndWakesTheLoop)
{
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    static int wakeups;
    wakeups = 0;
    LinkSession session;
    session.kind = GetParam().kind;
    session.connection_id = 3;
    session.aborted = true;
    session.max_write_size = GetParam().max_write;
    uv_async_init(&loop, &session.done_wakeup, [](uv_async_t*) { ++wakeups; });
    OutputCapture capture;
    std::thread thread(download_thread_main, &session);
    thread.join();
    capture.take();
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(wakeups, 1);
    EXPECT_FALSE(session.aborted);
    EXPECT_NE(session.failed, 0);
    EXPECT_FALSE(session.error_text.empty());
    EXPECT_EQ(session.max_write_size, GetParam().after);
    uv_close(reinterpret_cast<uv_handle_t*>(&session.done_wakeup), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, DownloadThreadTest,
                         testing::Values(ThreadCase{LINK_NETIF, 0x400000, 0x100000},
                                         ThreadCase{LINK_NETIF, 0x40000, 0x40000},
                                         ThreadCase{LINK_SMUX, 0x400000, 0x400000}));

}  // namespace
