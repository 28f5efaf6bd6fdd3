#include "unit/link/link_harness.h"
#include "unit/link/mini_fastboot.h"

#include "link/smux_transport.h"
#include "link/smux.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>


namespace {

using devsim::LinkDevice;
using devsim::LinkDeviceKind;

std::vector<uint8_t> random_bytes(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

LinkOpenParams usb_params(bool high_speed)
{
    LinkOpenParams params;
    params.is_usb = true;
    params.high_speed = high_speed;
    return params;
}

// One fastboot exchange: the reply as text ("" when the read failed).
std::string exchange(Transport& transport, const std::string& command)
{
    transport.write(command.data(), static_cast<uint32_t>(command.size()));
    char reply[128];
    int n = transport.read(reply, sizeof reply);
    return n > 0 ? std::string(reply, n) : std::string();
}

// Writes the image after "download:", in pieces of `piece` bytes; returns the last reply.
std::string download(Transport& transport, const std::vector<uint8_t>& image, size_t piece)
{
    char command[32];
    snprintf(command, sizeof command, "download:%08zx", image.size());
    std::string reply = exchange(transport, command);
    if (reply.substr(0, 4) != "DATA")
        return reply;
    for (size_t offset = 0; offset < image.size(); offset += piece) {
        uint32_t n = static_cast<uint32_t>(std::min(piece, image.size() - offset));
        EXPECT_EQ(transport.write(image.data() + offset, n | TRANSPORT_BULK_MARK),
                  static_cast<int32_t>(n));
    }
    char final_reply[128];
    int n = transport.read(final_reply, sizeof final_reply);
    return n > 0 ? std::string(final_reply, n) : std::string();
}

struct Session {
    MiniFastboot port;
    LinkDevice device;
    std::atomic<bool> done{false};
    LinkRunOutcome outcome;  // set by the body
    int id = 0;
    LinkHarness harness;  // last: it stops before the device goes

    Session(uint16_t device_payload, const std::string& version)
        : device(LinkDeviceKind::SMUX, device_payload)
    {
        port.version = version;
        device.set_port(&port);
    }

    // Runs `body` as the download thread; the run ends with `outcome`.
    void start(std::function<void(SmuxTransport&, const LinkRun&)> body, bool high_speed = false)
    {
        harness.download = [this, body](const LinkRun& run) {
            SmuxTransport transport(run);
            body(transport, run);
            done = true;
            return outcome;
        };
        id = harness.plug(device, usb_params(high_speed));
        harness.advance(LINK_READY_DELAY_MS);
    }

    bool finish() { return harness.wait_until([&] { return done.load(); }, 60000); }
};

// One read with `room` bytes of an upload whose device sends `extra` bytes
// beyond the count, and the reply of a next read where that read ended at
// `whole` bytes (else the reply came within it).
struct UploadRead {
    std::vector<uint8_t> got;
    std::string next_reply;
};

bool read_upload(Session& s, const std::vector<uint8_t>& blob, bool raw, size_t extra, size_t room, size_t whole,
                 UploadRead& out)
{
    s.port.upload_bytes = blob;
    s.port.upload_raw = raw;
    s.port.upload_extra = extra;
    s.start([&](SmuxTransport& t, const LinkRun&) {
        exchange(t, "upload");
        out.got.resize(room);
        int n = t.read(out.got.data(), static_cast<uint32_t>(room));
        out.got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (out.got.size() != whole)
            return;
        char buffer[64];
        n = t.read(buffer, sizeof buffer);
        out.next_reply.assign(buffer, n > 0 ? n : 0);
    });
    return s.finish();
}

TEST(SmuxTransport, DownloadArrivesWholeFramedAndUnframed)
{
    struct DownloadCase {
        const char* version;
        bool enable_fast;
        bool raw;
    };
    const std::vector<uint8_t> image = random_bytes(3 * 1024 * 1024 + 123, 11);
    const std::string digest = sha256_hex(image);
    for (const DownloadCase& c : {DownloadCase{"0.5", true, false}, DownloadCase{"0.6", false, false},
                                  DownloadCase{"0.6", true, true}}) {
        SCOPED_TRACE(std::string(c.version) + (c.enable_fast ? " fast" : ""));
        Session s(1500, c.version);
        std::string reply;
        s.start([&](SmuxTransport& t, const LinkRun&) {
            exchange(t, "getvar:version");
            if (c.enable_fast)
                exchange(t, "enable:fast-download");
            reply = download(t, image, 1024 * 1024 + 7);
        });
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(reply, "OKAY");
        std::lock_guard guard(s.harness.lock());
        EXPECT_EQ(sha256_hex(s.port.received), digest);
        if (c.raw) {
            EXPECT_TRUE(s.device.data_frame_sizes().empty());
        } else {
            for (size_t size : s.device.data_frame_sizes())
                ASSERT_LE(size, 1500u);
        }
        for (size_t size : s.harness.write_sizes(s.id))
            ASSERT_LE(size, LINK_WRITE_SIZE_FULL_SPEED + 1);
    }
}

TEST(SmuxTransport, DataFramesAreGatheredIntoOneWrite)
{
    struct FrameCase {
        size_t length;
        std::vector<size_t> frames;
        size_t write;  // the size of the data's single write
    };
    const std::vector<FrameCase> cases = {
        {4096, {2000, 2000, 96}, 4096 + 3 * 4},
        {508, {508}, 512 + 1},  // a multiple of 512 gets one more flag
        {509, {509}, 513},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.length);
        Session s(2000, "0.5");
        std::vector<uint8_t> image(c.length, 0x41);
        std::string reply;
        size_t writes_before = 0;
        s.start([&](SmuxTransport& t, const LinkRun&) {
            char command[32];
            snprintf(command, sizeof command, "download:%08zx", image.size());
            exchange(t, command);
            writes_before = s.harness.write_sizes(s.id).size();
            t.write(image.data(), static_cast<uint32_t>(image.size()));
            char buffer[64];
            int n = t.read(buffer, sizeof buffer);
            reply.assign(buffer, n > 0 ? n : 0);
        });
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(reply, "OKAY");
        std::lock_guard guard(s.harness.lock());
        EXPECT_EQ(s.device.data_frame_sizes(), c.frames);
        std::vector<size_t> sizes = s.harness.write_sizes(s.id);
        ASSERT_GT(sizes.size(), writes_before);
        EXPECT_EQ(sizes[writes_before], c.write);
    }
}

TEST(SmuxTransport, UploadArrivesWhole)
{
    struct UploadCase {
        bool raw;
        size_t extra;
    };
    const std::vector<uint8_t> blob = random_bytes(2 * 1024 * 1024 + 77, 5);
    for (const UploadCase& c : {UploadCase{false, 0}, UploadCase{true, 0}, UploadCase{false, 10},
                                UploadCase{true, 10}}) {
        SCOPED_TRACE(std::string(c.raw ? "raw" : "framed") + " extra " + std::to_string(c.extra));
        Session s(2000, "0.5");
        s.port.upload_bytes = blob;
        s.port.upload_raw = c.raw;
        s.port.upload_extra = c.extra;
        std::vector<uint8_t> got;
        std::string final_reply;
        s.start([&](SmuxTransport& t, const LinkRun&) {
            std::string reply = exchange(t, "upload");
            size_t size = strtoul(reply.substr(4).c_str(), nullptr, 16);
            got.resize(size);
            size_t offset = 0;
            while (offset < size) {
                uint32_t piece = static_cast<uint32_t>(std::min<size_t>(65536 + 3, size - offset));
                int n = t.read(got.data() + offset, piece);
                if (n <= 0)
                    break;
                offset += static_cast<size_t>(n);
            }
            got.resize(offset);
            char buffer[64];
            int n = t.read(buffer, sizeof buffer);
            final_reply.assign(buffer, n > 0 ? n : 0);
        });
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(sha256_hex(got), sha256_hex(blob));
        EXPECT_EQ(final_reply, "OKAY");
    }
}

// Bytes a device sends beyond the announced count reach a reader that has room
// for them, at most one packet's worth; the reply after them stays a reply.
TEST(SmuxTransport, UploadBytesBeyondTheCountReachAReaderWithRoom)
{
    struct ExcessCase {
        bool raw;
        size_t extra;
    };
    const std::vector<uint8_t> blob = random_bytes(100001, 7);
    for (const ExcessCase& c : {ExcessCase{false, 10}, ExcessCase{true, 10}, ExcessCase{false, 50000},
                                ExcessCase{true, 50000}}) {
        SCOPED_TRACE(std::string(c.raw ? "raw" : "framed") + " extra " + std::to_string(c.extra));
        // The packet that holds the last counted byte goes whole: frames of
        // 1999 bytes, raw chunks of 2000 from the start of the data.
        size_t packet = c.raw ? 2000 : 1999;
        size_t delivered = std::min((blob.size() / packet + 1) * packet, blob.size() + c.extra) - blob.size();
        Session s(2000, "0.5");
        UploadRead r;
        size_t room = blob.size() + c.extra;
        ASSERT_TRUE(read_upload(s, blob, c.raw, c.extra, room, room, r));
        std::vector<uint8_t> expected = blob;
        expected.resize(blob.size() + delivered, 0x5A);
        if (delivered < c.extra) {
            for (char ch : std::string("OKAY"))
                expected.push_back(static_cast<uint8_t>(ch));
        } else {
            EXPECT_EQ(r.next_reply, "OKAY");
        }
        EXPECT_EQ(r.got.size(), expected.size());
        EXPECT_TRUE(r.got == expected);
    }
}

// A read with room past the count: data that ends at its count leaves the
// reply for the next read; bytes beyond the count come with the reply, also
// when they follow a count that ended with a whole packet.
TEST(SmuxTransport, AReadWithRoomPastTheCountShowsWhatLiesBeyond)
{
    struct RoomCase {
        bool raw;
        size_t size;
        size_t extra;
    };
    for (const RoomCase& c : {RoomCase{false, 100001, 0}, RoomCase{true, 100001, 0}, RoomCase{false, 100001, 10},
                              RoomCase{false, 50 * 1999, 10}, RoomCase{true, 50 * 2000, 10}}) {
        SCOPED_TRACE(std::string(c.raw ? "raw " : "framed ") + std::to_string(c.size) + " extra " +
                     std::to_string(c.extra));
        const std::vector<uint8_t> blob = random_bytes(c.size, 9);
        Session s(2000, "0.5");
        UploadRead r;
        ASSERT_TRUE(read_upload(s, blob, c.raw, c.extra, blob.size() + 2000, blob.size(), r));
        std::vector<uint8_t> expected = blob;
        if (c.extra > 0) {
            expected.resize(blob.size() + c.extra, 0x5A);
            for (char ch : std::string("OKAY"))
                expected.push_back(static_cast<uint8_t>(ch));
        }
        EXPECT_EQ(r.got.size(), expected.size());
        EXPECT_TRUE(r.got == expected);
        EXPECT_EQ(r.next_reply, c.extra > 0 ? "" : "OKAY");
    }
}

// The device fails a download in the middle of its data: the rest of the
// data is not sent, and the next command goes out as a command.
TEST(SmuxTransport, ReplyDuringDownloadDataLeavesTheLinkSane)
{
    for (const char* version : {"0.5", "0.6"}) {
        SCOPED_TRACE(version);
        Session s(2000, version);
        // Staged data leaves in whole writes: the first piece fills two of them.
        const size_t first = 2 * LINK_WRITE_SIZE_FULL_SPEED;
        bool raw = std::string(version) == "0.6";
        s.port.fail_download_after = raw ? first : first / 4;
        const std::vector<uint8_t> image = random_bytes(1024 * 1024, 3);
        std::string failed_reply;
        std::string after;
        s.start([&](SmuxTransport& t, const LinkRun& run) {
            exchange(t, "getvar:version");
            exchange(t, "enable:fast-download");
            char command[32];
            snprintf(command, sizeof command, "download:%08zx", image.size());
            exchange(t, command);
            t.write(image.data(), first);
            // The rest is written only once the host has taken the device's answer.
            bool answered = false;
            while (!answered)
                s.harness.run([&] { answered = run.session->data_cancelled; });
            t.write(image.data() + first, static_cast<uint32_t>(image.size() - first));
            char reply[64];
            int n = t.read(reply, sizeof reply);
            failed_reply.assign(reply, n > 0 ? n : 0);
            after = exchange(t, "getvar:after");
        });
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(failed_reply, "FAILflash write error");
        EXPECT_EQ(after, "OKAY");
        std::lock_guard guard(s.harness.lock());
        EXPECT_EQ(s.device.commands().back(), "getvar:after");
        EXPECT_LE(s.device.data_bytes_received(), first);
    }
}

// A download thread's data phase held at its start: announces `image`,
// waits for `go`, writes it (then sets `written`) and returns the reply.
std::string write_when_told(SmuxTransport& t, const std::vector<uint8_t>& image, std::atomic<bool>& announced,
                            const std::atomic<bool>& go, std::atomic<bool>& written)
{
    char command[32];
    snprintf(command, sizeof command, "download:%08zx", image.size());
    exchange(t, command);
    announced = true;
    while (!go)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.write(image.data(), static_cast<uint32_t>(image.size()));
    written = true;
    char buffer[64];
    int n = t.read(buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? n : 0);
}

// A download thread whose port takes no more waits for the port itself,
// whatever the loop does, and goes on once the port takes bytes again.
TEST(SmuxTransport, WriterWaitsForItsPort)
{
    Session s(2000, "0.5");
    const std::vector<uint8_t> image = random_bytes(4 * 1024 * 1024, 9);
    std::atomic<bool> announced{false};
    std::atomic<bool> go{false};
    std::atomic<bool> written{false};
    std::string reply;
    s.start([&](SmuxTransport& t, const LinkRun&) {
        reply = write_when_told(t, image, announced, go, written);
    });
    ASSERT_TRUE(s.harness.wait_until([&] { return announced.load(); }));
    s.harness.hold_port(s.id, true);
    go = true;
    ASSERT_TRUE(s.harness.wait_until([&] { return s.harness.held_writes(s.id) > 0; }));
    // Time passes while the device still reads: the link is not lost.
    s.harness.advance(LINK_TIMEOUT_USB_MS / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(written.load());
    {
        std::lock_guard guard(s.harness.lock());
        EXPECT_EQ(s.device.data_bytes_received(), 0u);
    }
    s.harness.hold_port(s.id, false);
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(reply, "OKAY");
    std::lock_guard guard(s.harness.lock());
    EXPECT_EQ(sha256_hex(s.port.received), sha256_hex(image));
}

// A writer waiting for a port that takes nothing is ended by the link's
// silence (its reader gets the made-up reply) or by the device's removal.
TEST(SmuxTransport, StuckPortEndsTheWriteOnSilenceOrRemoval)
{
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "silent");
        Session s(2000, "0.5");
        const std::vector<uint8_t> image = random_bytes(1024 * 1024, 3);
        std::atomic<bool> announced{false};
        std::atomic<bool> go{false};
        std::atomic<bool> written{false};
        std::string reply = "unset";
        s.start([&](SmuxTransport& t, const LinkRun&) {
            reply = write_when_told(t, image, announced, go, written);
            s.outcome = {true, reply.empty() ? "link gone" : reply.substr(4)};
        });
        ASSERT_TRUE(s.harness.wait_until([&] { return announced.load(); }));
        s.harness.hold_port(s.id, true);
        go = true;
        ASSERT_TRUE(s.harness.wait_until([&] { return s.harness.held_writes(s.id) > 0; }));
        if (unplug)
            s.harness.unplug(s.id);
        else
            s.harness.advance(LINK_TIMEOUT_USB_MS + 1);
        ASSERT_TRUE(s.finish());
        if (unplug) {
            EXPECT_EQ(reply, "");
            EXPECT_TRUE(s.harness.wait_until([&] {
                return s.harness.statuses(s.id) == std::vector<std::string>{OVRIX_STATUS_RUNNING,
                                                                            OVRIX_STATUS_FAILED "link gone",
                                                                            OVRIX_STATUS_OFFLINE};
            }));
        } else {
            EXPECT_EQ(reply, "FAILno response");
            EXPECT_TRUE(s.harness.wait_until(
                [&] { return s.harness.last_status(s.id) == OVRIX_STATUS_FAILED "no response"; }));
        }
        s.harness.hold_port(s.id, false);
    }
}

// Replies are cut to the room given; data is gathered across packets.
class PacketPort : public devsim::FastbootPort {
public:
    void on_command(LinkDevice& device, std::string_view command) override
    {
        if (command.substr(0, 9) == "download:") {
            expected_ = strtoul(std::string(command.substr(9)).c_str(), nullptr, 16);
            device.send_reply("DATA" + std::string(command.substr(9)));
            return;
        }
        if (command == "upload") {
            device.send_reply("DATA000003e8");
            const std::vector<uint8_t> upload = random_bytes(1000, 1);
            for (auto [offset, length] : {std::pair{0, 300}, {300, 300}, {600, 400}})
                device.send_frame(4, upload.data() + offset, length);
        }
        device.send_reply("OKAY");
    }
    void on_data(LinkDevice& device, const uint8_t* bytes, size_t length) override
    {
        data.insert(data.end(), bytes, bytes + length);
        if (data.size() == expected_)
            device.send_reply("OKAY");
    }
    std::vector<uint8_t> data;

private:
    size_t expected_ = 0;
};

TEST(SmuxTransport, ReadAndWriteSemantics)
{
    PacketPort port;
    LinkDevice device(LinkDeviceKind::SMUX, 0);  // a payload of 0 falls back to 2000
    device.set_port(&port);
    std::atomic<bool> done{false};
    int short_read = 0;
    int gathered = 0;
    int reply_read = 0;
    int disconnect_result = -1;
    std::vector<uint8_t> upload(1000);
    LinkHarness h;
    h.download = [&](const LinkRun& run) {
        SmuxTransport t(run);
        char small[2];
        t.write("getvar:x", 8);
        short_read = t.read(small, sizeof small);
        t.write("upload", 6);
        char reply[64];
        t.read(reply, sizeof reply);
        gathered = t.read(upload.data(), 1000);
        reply_read = t.read(reply, sizeof reply);
        t.write("download:00000200", 17);
        t.read(reply, sizeof reply);
        std::vector<uint8_t> data(512, 0x7E);
        EXPECT_EQ(t.write(data.data(), 512 | TRANSPORT_BULK_MARK), 512);
        t.read(reply, sizeof reply);
        EXPECT_EQ(t.close(), 0);
        disconnect_result = t.send_disconnect();
        done = true;
        return LinkRunOutcome{};
    };
    h.plug(device, usb_params(true));
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(h.wait_until([&] { return done.load(); }));
    EXPECT_EQ(short_read, 2);
    EXPECT_EQ(gathered, 1000);
    EXPECT_EQ(upload, random_bytes(1000, 1));
    EXPECT_EQ(reply_read, 4);
    EXPECT_EQ(disconnect_result, 0);
    EXPECT_TRUE(h.wait_until([&] { return device.commands().back() == "disconnect"; }));
    std::lock_guard guard(h.lock());
    EXPECT_EQ(port.data, std::vector<uint8_t>(512, 0x7E));
    EXPECT_EQ(device.data_frame_sizes(), std::vector<size_t>{512});
}

}  // namespace

namespace {

// Unplugged in the middle of a download: the writer is not left waiting,
// the run fails and the port is closed.
TEST(SmuxTransport, UnplugDuringDownloadEndsTheRun)
{
    Session s(2000, "0.5");
    s.device.unplug_when([](const LinkDevice& d) { return d.data_bytes_received() >= 1024 * 1024; });
    const std::vector<uint8_t> image = random_bytes(8 * 1024 * 1024, 4);
    std::string reply = "unset";
    s.start([&](SmuxTransport& t, const LinkRun&) {
        reply = download(t, image, 4 * 1024 * 1024);
        s.outcome = {reply != "OKAY", reply.empty() ? "link gone" : reply};
    });
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(s.harness.wait_until([&] {
        return s.harness.statuses(s.id) ==
               std::vector<std::string>{OVRIX_STATUS_RUNNING, OVRIX_STATUS_FAILED "link gone",
                                        OVRIX_STATUS_OFFLINE};
    }));
}

// Bytes from the device dropped, corrupted or late: every exchange ends,
// as the device's reply or as a failure, and the run never hangs.
TEST(SmuxTransport, FaultyDeviceBytesNeverHangTheLink)
{
    struct FaultCase {
        double drop;
        double corrupt;
        uint64_t delay_ms;
        bool all_okay;
    };
    constexpr int EXCHANGES = 40;
    for (const FaultCase& c : {FaultCase{0, 0, 30, true}, FaultCase{0.02, 0, 0, false},
                               FaultCase{0, 0.02, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.drop) + " " + std::to_string(c.corrupt));
        Session s(2000, "0.5");
        std::vector<std::string> replies;
        std::atomic<bool> running{false};
        s.start([&](SmuxTransport& t, const LinkRun&) {
            {
                std::lock_guard guard(s.harness.lock());
                s.device.faults() = devsim::LinkFaults{c.drop, c.corrupt, c.delay_ms, 3};
            }
            running = true;
            for (int i = 0; i < EXCHANGES; ++i)
                replies.push_back(exchange(t, "getvar:product"));
        });
        // Time moves on, so lost replies become link losses.
        for (int round = 0; round < 3000 && !s.done; ++round) {
            s.harness.pause(5);
            if (!c.all_okay && running)
                s.harness.advance(LINK_TIMEOUT_USB_MS / 4);
        }
        ASSERT_TRUE(s.finish());
        ASSERT_EQ(replies.size(), static_cast<size_t>(EXCHANGES));
        // Every command reached the device, and every exchange ended with
        // bytes of the device or with the failure of a link timeout.
        std::lock_guard guard(s.harness.lock());
        const std::vector<std::string>& commands = s.device.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "getvar:product"), EXCHANGES);
        EXPECT_EQ(std::count(replies.begin(), replies.end(), std::string()), 0);
        long failures = std::count(replies.begin(), replies.end(), "FAILno response");
        if (c.all_okay) {
            EXPECT_EQ(std::count(replies.begin(), replies.end(), "OKAY"), EXCHANGES);
        } else {
            EXPECT_GT(failures, 0);
        }
    }
}

}  // namespace
