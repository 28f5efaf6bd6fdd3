// The bridge between the network interface and a LINK_NETIF link: which
// frames reach the device, the version it learns, bulk data as data requests
// with unframed blocks, and the made-up answer of a lost link in the capture;
// the stack's queue with the session a frame carries, and the senders' waits
// of two devices.
#include "link_harness.h"

#include "link/link_internal.h"
#include "link/link_layer.h"
#include "link/netif_bridge.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using devsim::LinkDevice;
using devsim::LinkDeviceKind;

struct Addresses {
    uint8_t device_mac[6];
    uint8_t host_mac[6];
    uint16_t host_port;
};

void put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// An Ethernet frame with IPv6, UDP and one fastboot-UDP packet.
Bytes udp_frame(const uint8_t dst_mac[6], const uint8_t src_mac[6], uint16_t src_port, uint16_t dst_port,
                uint8_t flags, uint16_t sequence, const std::string& data)
{
    Bytes f(FRAME_FASTBOOT_DATA + data.size(), 0);
    memcpy(f.data(), dst_mac, 6);
    memcpy(f.data() + 6, src_mac, 6);
    f[12] = 0x86;
    f[13] = 0xdd;
    f[14] = 0x60;
    put16(f, 18, static_cast<uint16_t>(8 + 4 + data.size()));
    f[FRAME_NEXT_HEADER] = NEXT_HEADER_UDP;
    f[21] = 255;
    f[FRAME_IP6_SOURCE] = 0xfe;
    f[FRAME_IP6_SOURCE + 1] = 0x80;
    f[FRAME_IP6_DESTINATION] = 0xfe;
    f[FRAME_IP6_DESTINATION + 1] = 0x80;
    put16(f, FRAME_UDP, src_port);
    put16(f, FRAME_UDP + 2, dst_port);
    put16(f, FRAME_UDP_LENGTH, static_cast<uint16_t>(8 + 4 + data.size()));
    f[FRAME_HEADERS] = 3;
    f[FRAME_FASTBOOT_FLAGS] = flags;
    put16(f, FRAME_FASTBOOT_SEQUENCE, sequence);
    memcpy(f.data() + FRAME_FASTBOOT_DATA, data.data(), data.size());
    return f;
}

// The device end: Ethernet frames, typed-1 frames and the unframed bytes
// that data requests announce.
struct BridgeDevice : devsim::FastbootPort {
    std::vector<Bytes> ethernet;
    std::vector<std::string> requests;
    Bytes raw;
    void on_command(LinkDevice&, std::string_view) override {}
    void on_data(LinkDevice&, const uint8_t* bytes, size_t length) override { raw.insert(raw.end(), bytes, bytes + length); }
};

class BridgeTest : public testing::Test {
protected:
    void SetUp() override
    {
        device.set_port(&end);
        device.set_ethernet_hook([this](LinkDevice&, const uint8_t* f, size_t n) {
            end.ethernet.emplace_back(f, f + n);
            if (on_ethernet)
                on_ethernet(end.ethernet.back());
        });
        device.set_bulk_hook([this](LinkDevice& d, const uint8_t* p, size_t n) {
            std::string text(reinterpret_cast<const char*>(p) + 4, n - 4);
            end.requests.push_back(text);
            d.expect_raw(strtoul(text.c_str() + 13, nullptr, 16));
        });
        // On request, one UDP send's wait for room, as the download's sender
        // makes it, or another step of the download thread.
        harness.download = [this](const LinkRun& run) {
            while (!release) {
                if (send_request) {
                    link_netif_wait_for_room(run.session);
                    send_request = false;
                    sent = true;
                }
                if (step_request) {
                    step(run);
                    step_request = false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return LinkRunOutcome{};
        };
        LinkOpenParams params;
        params.is_usb = true;
        params.high_speed = true;
        params.order = 7;
        // The session's wake-up after the link layer's, as for a port opened
        // from a completion rather than a wake-up.
        id = harness.plug(device, params, true);
        harness.advance(LINK_READY_DELAY_MS + 1);
        ASSERT_TRUE(harness.wait_until([&] {
            std::vector<std::string> statuses = harness.statuses(id);
            return std::find(statuses.begin(), statuses.end(), OVRIX_STATUS_RUNNING) != statuses.end();
        }));
        harness.run([&] {
            LinkSession* s = harness.session(id);
            memcpy(a.device_mac, s->device_mac, 6);
            memcpy(a.host_mac, s->own_mac, 6);
            a.host_port = s->run.channel.local_port;
        });
    }
    void TearDown() override { release = true; }

    Bytes to_device(uint8_t flags, uint16_t sequence, const std::string& data)
    {
        return udp_frame(a.device_mac, a.host_mac, a.host_port, 5554, flags, sequence, data);
    }
    void from_device(uint16_t sequence, const std::string& data)
    {
        Bytes f = udp_frame(a.host_mac, a.device_mac, 5554, a.host_port, 0, sequence, data);
        std::lock_guard guard(harness.lock());
        device.send_frame(0, f.data(), f.size());
    }
    // The capture file of `steps` run on the loop with the capture on, in a
    // folder of its own.
    Bytes captured(const char* name, const std::function<void()>& steps)
    {
        std::filesystem::path folder = std::filesystem::temp_directory_path() / (name + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        harness.run([&] {
            link_layer_start(true);
            steps();
            link_layer_stop();
            link_layer_start(false);
        });
        std::ifstream in("ovrix.pcap", std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
        return file;
    }
    // The capture file while `wait` runs on the test thread.
    Bytes captured_while(const char* name, const std::function<void()>& wait)
    {
        std::filesystem::path folder = std::filesystem::temp_directory_path() / (name + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        std::filesystem::path previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        harness.run([] { link_layer_start(true); });
        wait();
        harness.run([] {
            link_layer_stop();
            link_layer_start(false);
        });
        std::ifstream in("ovrix.pcap", std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(folder);
        return file;
    }
    // Loop thread: a frame of the download's port as the stack's queue hands
    // it over, with the session it carries.
    void carried(const Bytes& frame)
    {
        netif_to_device(frame.data(), frame.size(), harness.session(id));
    }
    void route(const Bytes& frame)
    {
        harness.run([&] { carried(frame); });
    }
    // Polls a condition on the session, on the loop, until it holds.
    bool session_until(const std::function<bool(const LinkSession&)>& condition)
    {
        bool holds = false;
        for (int i = 0; i < 5000 && !holds; ++i) {
            harness.run([&] { holds = condition(*harness.session(id)); });
            if (!holds)
                harness.pause(2);
        }
        return holds;
    }
    int version_code()
    {
        int code = -1;
        harness.run([&] { code = harness.session(id)->version_code; });
        return code;
    }

    LinkDevice device{LinkDeviceKind::NETIF};
    BridgeDevice end;
    LinkHarness harness;
    std::atomic<bool> release{false};
    std::atomic<bool> send_request{false};
    std::atomic<bool> sent{false};
    std::function<void(const LinkRun&)> step;
    std::atomic<bool> step_request{false};
    // Loop thread, as the device takes an Ethernet frame.
    std::function<void(const Bytes&)> on_ethernet;
    int id = 0;
    Addresses a{};
};

// The same frames reach the device whether they carry its session, as the
// stack's queue hands them over, or are matched by its MAC.
TEST_F(BridgeTest, OnlyWholeFramesForThisDeviceAndItsPortReachIt)
{
    const uint8_t stranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    Bytes good = to_device(0, 1, "getvar:platform");
    Bytes other_mac = udp_frame(stranger, a.host_mac, a.host_port, 5554, 0, 1, "x");
    Bytes other_port = udp_frame(a.device_mac, a.host_mac, static_cast<uint16_t>(a.host_port + 1), 5554, 0, 1, "x");
    Bytes truncated(good.begin(), good.begin() + 40);
    Bytes short_udp(good.begin(), good.begin() + FRAME_FASTBOOT_DATA - 2);
    Bytes long_claim = good;
    put16(long_claim, FRAME_UDP_LENGTH, 9000);  // more than the frame holds
    for (bool carries : {true, false}) {
        SCOPED_TRACE(carries ? "carried session" : "matched by MAC");
        harness.run([&] {
            LinkSession* sender = carries ? harness.session(id) : nullptr;
            for (const Bytes* f : {&other_mac, &other_port, &truncated, &short_udp})
                netif_to_device(f->data(), f->size(), sender);
            netif_to_device(good.data(), 10, sender);
            netif_to_device(long_claim.data(), long_claim.size(), sender);
            netif_to_device(good.data(), good.size(), sender);
        });
        std::lock_guard guard(harness.lock());
        ASSERT_EQ(end.ethernet.size(), 2u);
        EXPECT_EQ(end.ethernet[0], long_claim);
        EXPECT_EQ(end.ethernet[1], good);
        end.ethernet.clear();
    }
}

TEST_F(BridgeTest, AVersionFiveDeviceGetsBulkDataAsRequestsAndBlocks)
{
    Bytes query = to_device(0, 7, "getvar:version");
    ASSERT_EQ(query.size(), 80u);
    route(query);
    EXPECT_EQ(version_code(), 1);
    from_device(7, "OKAY");         // an answer to the query packet itself
    from_device(8, "OKAY0.5");
    harness.pause(50);
    EXPECT_EQ(version_code(), 3);
    from_device(9, "DATA00300000");
    harness.pause(50);

    Bytes data(0x300000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 1448);
    harness.run([&] {
        uint16_t sequence = 10;
        for (size_t offset = 0; offset < data.size(); offset += 1448) {
            size_t n = std::min<size_t>(1448, data.size() - offset);
            std::string piece(reinterpret_cast<const char*>(data.data()) + offset, n);
            carried(to_device(0x80, sequence++, piece));
        }
    });
    std::lock_guard guard(harness.lock());
    EXPECT_EQ(end.requests, (std::vector<std::string>{"data-request:00100000", "data-request:00100000",
                                                     "data-request:00100000", "data-request:00000000"}));
    EXPECT_TRUE(end.raw == data);
}

TEST_F(BridgeTest, TheMadeUpAnswerIsInTheCaptureWithAValidChecksum)
{
    Bytes packet = to_device(0, 0x1234, "getvar:product");
    Bytes file = captured("ovrix-bridge-", [&] {
        carried(packet);
        netif_fail_no_response(harness.session(id));
    });

    const uint8_t header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 1, 0, 0, 0};
    ASSERT_GE(file.size(), 24u + 16);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 24), Bytes(header, header + 24));
    size_t length = file[24 + 8] | file[24 + 9] << 8;
    EXPECT_EQ(file[24 + 12] | file[24 + 13] << 8, static_cast<int>(length));
    ASSERT_EQ(file.size(), 24 + 16 + length);
    Bytes answer(file.begin() + 24 + 16, file.end());
    ASSERT_EQ(answer.size(), FRAME_FASTBOOT_DATA + 11);
    EXPECT_EQ(memcmp(answer.data(), a.host_mac, 6), 0);
    EXPECT_EQ(memcmp(answer.data() + 6, a.device_mac, 6), 0);
    EXPECT_EQ(answer[FRAME_UDP] << 8 | answer[FRAME_UDP + 1], 5554);
    EXPECT_EQ(answer[FRAME_UDP + 2] << 8 | answer[FRAME_UDP + 3], a.host_port);
    EXPECT_EQ(answer[FRAME_HEADERS], 0);
    EXPECT_EQ(answer[FRAME_FASTBOOT_SEQUENCE] << 8 | answer[FRAME_FASTBOOT_SEQUENCE + 1], 0x1234);
    EXPECT_EQ(std::string(answer.begin() + FRAME_FASTBOOT_DATA, answer.end()), "no response");
    // The datagram with its checksum sums to all ones over the pseudo-header.
    size_t udp_length = answer.size() - FRAME_UDP;
    uint32_t sum = inet_checksum(0, answer.data() + FRAME_IP6_SOURCE, 32);
    sum = inet_checksum(sum + static_cast<uint32_t>(udp_length) + NEXT_HEADER_UDP, answer.data() + FRAME_UDP, udp_length);
    EXPECT_EQ(sum, 0xFFFFu);
}

// A port that stops taking bytes in the middle of bulk data fails the link
// after its time-out as a silent device does: the waiting sender goes on,
// bulk data for the device is dropped and a packet awaiting an answer gets
// the made-up one at once.
TEST_F(BridgeTest, AStuckPortFailsTheLinkAfterItsTimeout)
{
    Bytes command = to_device(0, 5, "download:00500000");
    route(command);
    from_device(5, "DATA00500000");
    bool waiting = true;
    for (int i = 0; i < 5000 && waiting; ++i) {
        harness.pause(2);
        harness.run([&] { waiting = harness.session(id)->netif_waiting; });
    }
    ASSERT_FALSE(waiting);

    harness.hold_port(id, true);
    const std::string piece(1448, '\0');
    uint16_t sequence = 6;
    harness.run([&] {
        for (int i = 0; i < 3000; ++i)  // more than the port's backlog may hold
            carried(to_device(0x80, sequence++, piece));
    });
    send_request = true;
    ASSERT_TRUE(harness.wait_reader_waiting(id));
    EXPECT_FALSE(sent);
    harness.advance(LINK_TIMEOUT_USB_MS + 1);
    ASSERT_TRUE(harness.wait_until([&] { return sent.load(); }));
    EXPECT_TRUE(session_until([](const LinkSession& session) { return session.silence_reported.load(); }));

    size_t written = harness.written(id).size();
    Bytes bulk = to_device(0x80, sequence++, piece);
    Bytes status = to_device(0, sequence, "");
    Bytes file = captured("ovrix-stuck-", [&] {
        carried(bulk);
        carried(status);
    });

    EXPECT_EQ(harness.written(id).size(), written);
    ASSERT_EQ(file.size(), 24 + 16 + FRAME_FASTBOOT_DATA + 11);  // one record: the answer
    Bytes answer(file.begin() + 24 + 16, file.end());
    EXPECT_EQ(answer[FRAME_FASTBOOT_SEQUENCE] << 8 | answer[FRAME_FASTBOOT_SEQUENCE + 1], sequence);
    EXPECT_EQ(std::string(answer.begin() + FRAME_FASTBOOT_DATA, answer.end()), "no response");
    harness.hold_port(id, false);
}

// A device that falls silent fails after the link time-out whether the host
// last sent bulk data (which awaits no answer) or a packet awaiting one; the
// made-up answer carries the sequence number the host waits on next.
TEST_F(BridgeTest, ASilentDeviceFailsWhateverTheHostSentLast)
{
    struct Case {
        const char* what;
        uint16_t command;   // "download:" at this sequence, bulk packets after it
        bool read_after;    // then a packet awaiting the final status
        uint16_t answered;  // the sequence of the made-up answer
    };
    const Case cases[] = {
        {"bulk data last", 0x0020, false, 0x0024},
        {"bulk data up to the wrap", 0xFFFC, false, 0x0000},
        {"a status read last", 0x0040, true, 0x0044},
    };
    const std::string piece(1448, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        route(to_device(0, c.command, "download:000010f8"));
        from_device(c.command, "DATA000010f8");
        ASSERT_TRUE(session_until([](const LinkSession& session) { return !session.netif_waiting; }));
        uint16_t sequence = c.command;
        for (int i = 0; i < 3; ++i)
            route(to_device(0x80, ++sequence, piece));
        if (c.read_after)
            route(to_device(0, ++sequence, ""));

        Bytes file = captured_while("ovrix-silent-", [&] {
            harness.advance(LINK_TIMEOUT_USB_MS + 1);
            EXPECT_TRUE(session_until([](const LinkSession& session) { return session.silence_reported.load(); }));
        });
        ASSERT_EQ(file.size(), 24 + 16 + FRAME_FASTBOOT_DATA + 11);  // one record: the answer
        Bytes answer(file.begin() + 24 + 16, file.end());
        EXPECT_EQ(answer[FRAME_FASTBOOT_SEQUENCE] << 8 | answer[FRAME_FASTBOOT_SEQUENCE + 1], c.answered);
        EXPECT_EQ(std::string(answer.begin() + FRAME_FASTBOOT_DATA, answer.end()), "no response");
        // The device speaks again: the next case starts on a live link.
        from_device(static_cast<uint16_t>(sequence + 1), "OKAY");
        ASSERT_TRUE(session_until([](const LinkSession& session) { return !session.silence_reported; }));
    }
}

// The version query and its answer on either side of the 16-bit wrap.
TEST_F(BridgeTest, TheVersionIsLearntAcrossTheSequenceWrap)
{
    Bytes query = to_device(0, 0xFFFF, "getvar:version");
    route(query);
    EXPECT_EQ(version_code(), 1);
    from_device(0xFFFF, "OKAY");
    from_device(0x0000, "OKAY0.5");
    EXPECT_TRUE(session_until([](const LinkSession& session) { return session.version_code == 3; }));
}

// A closing UDP socket waits until the frames of its port have been routed
// to the device, even while the loop is busy: the download's end cannot
// overtake the host's last packet.
TEST_F(BridgeTest, TheLastFrameOfAClosingSocketReachesTheDeviceFirst)
{
    Bytes disconnect = to_device(0, 0x0100, "disconnect");
    std::atomic<bool> delivered{false};
    step = [&](const LinkRun& run) {
        harness.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
        netif_link_output(disconnect.data(), disconnect.size());
        link_netif_wait_sent(run.session);
        std::lock_guard guard(harness.lock());
        delivered = std::find(end.ethernet.begin(), end.ethernet.end(), disconnect) != end.ethernet.end();
    };
    step_request = true;
    ASSERT_TRUE(harness.wait_until([&] { return !step_request; }));
    EXPECT_TRUE(delivered);
}

// The download's last frame is queued while the loop routes the one before,
// during which the device is closed; the download ends, and its run is
// joined and the session freed before that frame's turn. The frame reaches
// no device, and reads nothing of the freed session (as the address
// sanitizer's build would tell).
TEST_F(BridgeTest, AFrameQueuedBeforeTheJoinOutlivesItsSession)
{
    Bytes first = to_device(0, 0x0200, "getvar:product");
    Bytes last = to_device(0, 0x0201, "disconnect");
    std::atomic<bool> closed{false};
    on_ethernet = [&](const Bytes& frame) {
        if (frame != first)
            return;
        harness.close(id);
        closed = true;
        while (step_request)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The download thread's end reaches the loop in this turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    step = [&](const LinkRun&) {
        netif_link_output(first.data(), first.size());
        while (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        netif_link_output(last.data(), last.size());
        release = true;
    };
    step_request = true;
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; ++i) {
        harness.run([&] { gone = link_sessions_gone(); });
        if (!gone)
            harness.pause(2);
    }
    ASSERT_TRUE(gone);
    // Two more turns of the loop: the queued frame has had its own.
    harness.run([] {});
    harness.run([] {});
    std::lock_guard guard(harness.lock());
    EXPECT_EQ(end.ethernet, std::vector<Bytes>{first});
}

// Two LINK_NETIF devices whose downloads run; on request each download
// makes one UDP send's wait for room.
class TwoDevicesTest : public testing::Test {
protected:
    static constexpr int FIRST_ORDER = 3;
    struct Board {
        LinkDevice device{LinkDeviceKind::NETIF};
        BridgeDevice end;
        int id = 0;
        Addresses a{};
        std::atomic<bool> send_request{false};
        std::atomic<bool> sent{false};
    };

    void SetUp() override
    {
        harness.download = [this](const LinkRun& run) {
            Board& board = boards[run.order - FIRST_ORDER];
            while (!release) {
                if (board.send_request) {
                    link_netif_wait_for_room(run.session);
                    board.send_request = false;
                    board.sent = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return LinkRunOutcome{};
        };
        const uint8_t second_mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x6f};
        boards[1].device.set_mac(second_mac);
        for (int i = 0; i < 2; ++i) {
            Board& board = boards[i];
            board.device.set_port(&board.end);
            board.device.set_ethernet_hook(
                [&board](LinkDevice&, const uint8_t* f, size_t n) { board.end.ethernet.emplace_back(f, f + n); });
            LinkOpenParams params;
            params.is_usb = true;
            params.high_speed = true;
            params.order = FIRST_ORDER + i;
            board.id = harness.plug(board.device, params);
        }
        harness.advance(LINK_READY_DELAY_MS + 1);
        for (Board& board : boards) {
            ASSERT_TRUE(harness.wait_until([&] {
                std::vector<std::string> statuses = harness.statuses(board.id);
                return std::find(statuses.begin(), statuses.end(), OVRIX_STATUS_RUNNING) != statuses.end();
            }));
            harness.run([&] {
                LinkSession* s = harness.session(board.id);
                memcpy(board.a.device_mac, s->device_mac, 6);
                memcpy(board.a.host_mac, s->own_mac, 6);
                board.a.host_port = s->run.channel.local_port;
            });
        }
    }
    void TearDown() override { release = true; }

    Bytes frame(const Board& from, const Board& to, uint8_t flags, uint16_t sequence, const std::string& data)
    {
        return udp_frame(to.a.device_mac, from.a.host_mac, from.a.host_port, 5554, flags, sequence, data);
    }
    void output(const Bytes& f) { netif_link_output(f.data(), f.size()); }
    bool got(const Board& board, const Bytes& f)
    {
        const std::vector<Bytes>& frames = board.end.ethernet;
        return std::find(frames.begin(), frames.end(), f) != frames.end();
    }

    // The harness goes first: its loop and the downloads use the boards.
    Board boards[2];
    std::atomic<bool> release{false};
    LinkHarness harness;
};

// Frames of the stack on their way from its queue: a download's UDP frame
// goes to its own device when addressed to it, and to no other; the other
// frames go by their MACs.
TEST_F(TwoDevicesTest, AStackFrameReachesTheDevicesItIsFor)
{
    Board& a = boards[0];
    Board& b = boards[1];
    Bytes multicast = frame(a, a, 0, 4, "x");
    const uint8_t all_nodes[6] = {0x33, 0x33, 0, 0, 0, 1};
    memcpy(multicast.data(), all_nodes, 6);
    Bytes icmp = frame(a, b, 0, 5, "x");
    icmp[FRAME_NEXT_HEADER] = NEXT_HEADER_ICMP6;
    Bytes stray = frame(a, a, 0, 6, "x");
    put16(stray, FRAME_UDP, static_cast<uint16_t>(a.a.host_port + 100));  // the port of no download
    struct Case {
        const char* what;
        Bytes frame;
        bool to_a;
        bool to_b;
    };
    const Case cases[] = {
        {"its own device", frame(a, a, 0, 1, "getvar:product"), true, false},
        {"the other's own device", frame(b, b, 0, 2, "getvar:product"), false, true},
        {"addressed to the other download's device", frame(a, b, 0, 3, "getvar:product"), false, false},
        {"multicast", multicast, true, true},
        {"ICMPv6", icmp, false, true},
        {"from the port of no download", stray, false, false},
    };
    uint16_t marker = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        output(c.frame);
        // Each device's own frame after it: once both are there, the case's
        // frame has been routed.
        Bytes marker_a = frame(a, a, 0, marker++, "getvar:version-a");
        Bytes marker_b = frame(b, b, 0, marker++, "getvar:version-b");
        output(marker_a);
        output(marker_b);
        ASSERT_TRUE(harness.wait_until([&] { return got(a, marker_a) && got(b, marker_b); }));
        std::lock_guard guard(harness.lock());
        EXPECT_EQ(got(a, c.frame), c.to_a);
        EXPECT_EQ(got(b, c.frame), c.to_b);
    }
}

// One device's port that takes no more, or its frames piled up in the
// stack's queue, hold that device's UDP sender, and not the other's; the
// held one goes on once its port lets go, or the loop routes its frames.
TEST_F(TwoDevicesTest, ABackedUpDeviceHoldsItsOwnSenderOnly)
{
    Board& a = boards[0];
    Board& b = boards[1];
    const std::string piece(1448, 'p');
    uint16_t sequence = 0;

    {
        SCOPED_TRACE("the port's backlog");
        harness.hold_port(a.id, true);
        harness.run([&] {
            LinkSession* session = harness.session(a.id);
            for (int i = 0; i < 3000; ++i) {  // more than the port's backlog may hold
                Bytes f = frame(a, a, 0x80, sequence++, piece);
                netif_to_device(f.data(), f.size(), session);
            }
        });
        a.send_request = true;
        ASSERT_TRUE(harness.wait_reader_waiting(a.id));
        b.send_request = true;
        EXPECT_TRUE(harness.wait_until([&] { return b.sent.load(); }));
        EXPECT_FALSE(a.sent);
        harness.hold_port(a.id, false);
        EXPECT_TRUE(harness.wait_until([&] { return a.sent.load(); }));
    }
    {
        SCOPED_TRACE("the stack's queue");
        a.sent = false;
        b.sent = false;
        std::atomic<bool> loop_held{false};
        std::atomic<bool> loop_free{false};
        harness.post([&] {
            loop_held = true;
            while (!loop_free)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The loop routes no frame of the case from here on.
        ASSERT_TRUE(harness.wait_until([&] { return loop_held.load(); }));
        for (int i = 0; i < 1500; ++i)  // more than the queue may hold of one device
            output(frame(a, a, 0x80, sequence++, piece));
        a.send_request = true;
        b.send_request = true;
        EXPECT_TRUE(harness.wait_until([&] { return b.sent.load(); }));
        harness.pause(50);
        EXPECT_FALSE(a.sent);
        loop_free = true;
        EXPECT_TRUE(harness.wait_until([&] { return a.sent.load(); }));
    }
}

TEST(InetChecksum, OddBytesAndCarries)
{
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The example of RFC 1071: 0xddf2 before the carry is folded, 0xddf2 after.
    EXPECT_EQ(inet_checksum(0, words, sizeof words), 0xddf2u);
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(inet_checksum(0, odd, sizeof odd), 0x1234u + 0x5600u);
    const uint8_t all[] = {0xff, 0xff, 0x00, 0x01};
    EXPECT_EQ(inet_checksum(0, all, sizeof all), 0x0001u);
}

}  // namespace
