// The fastboot-over-UDP transport against a scripted device behind a fake
// socket: handshake, packet sizes, continuation, retransmission, errors.
#include "fastboot/fastboot.h"
#include "fastboot/udp_transport.h"
#include "fastboot/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out the four-byte header as id, flags and a big-endian sequence, then the data bytes; for
// example, sequence 0x1235 gives bytes 0x12 then 0x35 at offsets 2 and 3.
Bytes datagram(uint8_t id, uint8_t flags, uint16_t sequence, const std::string& data = {})
{
    Bytes bytes{id, flags, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    for (char c : data)
        bytes.push_back(static_cast<uint8_t>(c));
    return bytes;
}

uint16_t sequence_of(const Bytes& packet)
{
    // Reads bytes 2 and 3 as a big-endian number, so the packet must hold at least four bytes.
    return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

// The device behind the socket: `answer` turns each sent datagram into the
// datagrams that come back (none: the receive times out).
class FakeSocket : public udp::Socket {
public:
    using Answer = std::function<std::vector<Bytes>(const Bytes& sent)>;

    explicit FakeSocket(Answer answer) : answer_(std::move(answer)) {}

    // Joins the gathered buffers into one datagram and records it. The device's answers are queued
    // here and handed out only by later receive calls.
    bool send_buffers(const udp::SocketBuffer* buffers, size_t count) override
    {
        Bytes sent;
        for (size_t i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(buffers[i].data);
            sent.insert(sent.end(), p, p + buffers[i].length);
        }
        sends->push_back(sent);
        for (Bytes& reply : answer_(sent))
            inbox_.push_back(std::move(reply));
        return true;
    }

    // Every receive records its timeout. An empty inbox stands for a lost answer: the call returns
    // -1 with errno EAGAIN.
    ssize_t receive(void* data, size_t length, int timeout_ms) override
    {
        timeouts->push_back(timeout_ms);
        timed_out_ = inbox_.empty();
        if (timed_out_) {
            errno = EAGAIN;
            return -1;
        }
        Bytes next = std::move(inbox_.front());
        inbox_.pop_front();
        // A queued datagram longer than the caller's room is cut, and its remainder is dropped.
        size_t count = std::min(length, next.size());
        memcpy(data, next.data(), count);
        return static_cast<ssize_t>(count);
    }

    int close() override { return 0; }

    // These are shared pointers so that the fixture keeps the records after the socket has moved
    // into the transport.
    std::shared_ptr<std::vector<Bytes>> sends = std::make_shared<std::vector<Bytes>>();
    std::shared_ptr<std::vector<int>> timeouts = std::make_shared<std::vector<int>>();

private:
    Answer answer_;
    std::deque<Bytes> inbox_;
};

// A well-behaved device: query and init answered, fastboot packets with
// data acknowledged empty, empty ones answered by `reply` (in order).
struct ScriptedDevice {
    // Returned in the query answer. The host then sends its init with this number, and numbers its
    // first fastboot packet one above it.
    uint16_t first_sequence = 0x1234;
    uint16_t packet_size = 1024;
    uint16_t version = 1;
    std::deque<std::vector<Bytes>> replies;  // for the empty fastboot packets
    std::function<std::vector<Bytes>(const Bytes&)> override_answer;

    // An override that returns something wins. An empty override answer falls through to the
    // scripted behaviour, so an override cannot by itself make a packet go unanswered.
    std::vector<Bytes> operator()(const Bytes& sent)
    {
        if (override_answer) {
            std::vector<Bytes> answer = override_answer(sent);
            if (!answer.empty())
                return answer;
        }
        uint16_t sequence = sequence_of(sent);
        switch (sent[0]) {
        case udp::PACKET_QUERY: {
            // The query answer carries first_sequence as two big-endian bytes.
            std::string next{static_cast<char>(first_sequence >> 8), static_cast<char>(first_sequence)};
            return {datagram(1, 0, sequence, next)};
        }
        case udp::PACKET_INIT: {
            // The init answer carries the version and then the packet size, each as two big-endian
            // bytes.
            std::string init{static_cast<char>(version >> 8), static_cast<char>(version),
                             static_cast<char>(packet_size >> 8), static_cast<char>(packet_size)};
            return {datagram(2, 0, sequence, init)};
        }
        default:
            // Bulk packets get no answer at all.
            if (sent[1] & udp::FLAG_BULK)
                return {};
            // Packets that carry data, and empty ones when no reply is queued, get an empty
            // acknowledgement of id 3.
            if (sent.size() > 4 || replies.empty())
                return {datagram(3, 0, sequence)};
            std::vector<Bytes> reply = replies.front();
            replies.pop_front();
            // Queued replies take the asking packet's sequence number so that the transport
            // accepts them as its answer. A queued empty vector sends nothing, and the receive
            // times out.
            for (Bytes& packet : reply) {
                packet[2] = static_cast<uint8_t>(sequence >> 8);
                packet[3] = static_cast<uint8_t>(sequence);
            }
            return reply;
        }
    }
};

class UdpTransportTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Clears the fastboot error left by an earlier test, because one test compares
        // fastboot_error() exactly.
        fastboot_error_free();
    }

    std::unique_ptr<udp::UdpTransport> connect(ScriptedDevice& device, std::string& error)
    {
        // The device is captured by reference, so it must outlive the transport; this is also how
        // a test can change the device after connecting.
        auto socket = std::make_unique<FakeSocket>([&device](const Bytes& sent) { return device(sent); });
        sends = socket->sends;
        timeouts = socket->timeouts;
        auto transport = udp::UdpTransport::create(std::move(socket), error);
        if (transport)
            transport->context.timing_factor = 6;
        return transport;
    }

    std::shared_ptr<std::vector<Bytes>> sends;
    std::shared_ptr<std::vector<int>> timeouts;
};

TEST_F(UdpTransportTest, HandshakeNegotiatesThePacketSize)
{
    struct Case {
        uint16_t device_size;
        uint16_t version;
        size_t max_data;  // 0: the handshake fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {1024, 1, 1020, ""},
        {512, 1, 508, ""},
        {1500, 1, 1448, ""},   // kept within one Ethernet frame
        {9000, 1, 1448, ""},
        {400, 1, 0, "target reported invalid packet size 400"},
        {1024, 0, 0, "target reported invalid protocol version 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device_size);
        ScriptedDevice device;
        device.packet_size = c.device_size;
        device.version = c.version;
        std::string error;
        auto transport = connect(device, error);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(transport != nullptr, c.max_data != 0);
        // Exactly two datagrams go out, query and init, even when the init answer is refused.
        ASSERT_EQ(sends->size(), 2u);
        // The query carries sequence 0, and the init carries the number the query answer supplied
        // (0x1234). The next packet then uses 0x1235.
        EXPECT_EQ((*sends)[0], datagram(1, 0, 0));
        EXPECT_EQ((*sends)[1], datagram(2, 0, 0x1234, std::string("\x00\x01\x05\xac", 4)));
        if (transport) {
            EXPECT_EQ(transport->max_data(), c.max_data);
            EXPECT_EQ(transport->sequence(), 0x1235);
        }
    }
}

TEST_F(UdpTransportTest, ShortHandshakeAnswersAreRefused)
{
    ScriptedDevice device;
    // The query answer carries one data byte where two are needed.
    device.override_answer = [](const Bytes& sent) -> std::vector<Bytes> {
        if (sent[0] == udp::PACKET_QUERY)
            return {datagram(1, 0, 0, "x")};
        return {};
    };
    std::string error;
    EXPECT_EQ(connect(device, error), nullptr);
    EXPECT_EQ(error, "invalid query response from target");

    ScriptedDevice short_init;
    // The init answer carries only the version and has no packet size.
    short_init.override_answer = [](const Bytes& sent) -> std::vector<Bytes> {
        if (sent[0] == udp::PACKET_INIT)
            return {datagram(2, 0, sequence_of(sent), std::string("\x00\x01", 2))};
        return {};
    };
    EXPECT_EQ(connect(short_init, error), nullptr);
    EXPECT_EQ(error, "invalid initialization response from target");
}

TEST_F(UdpTransportTest, LongWritesGoAsAnsweredContinuationPackets)
{
    ScriptedDevice device;
    device.packet_size = 1000;  // 996 data bytes per packet
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;
    // 3000 bytes at 996 per packet is 996 + 996 + 996 + 12, which makes four packets. The first
    // three carry the continuation flag.
    std::string message(3000, 'm');
    EXPECT_EQ(transport->write(message.data(), 3000), 3000);
    // Two handshake datagrams plus four data packets.
    ASSERT_EQ(sends->size(), 6u);
    const size_t sizes[] = {996, 996, 996, 12};
    for (size_t i = 0; i < 4; ++i) {
        const Bytes& packet = (*sends)[2 + i];
        EXPECT_EQ(packet.size() - 4, sizes[i]);
        EXPECT_EQ(packet[1], i < 3 ? udp::FLAG_CONTINUATION : 0);
        EXPECT_EQ(sequence_of(packet), 0x1235 + i);
    }
    EXPECT_EQ(transport->sequence(), 0x1239);
    // Every packet waited for its answer.
    EXPECT_EQ(timeouts->size(), 6u);
}

TEST_F(UdpTransportTest, ReadsGatherContinuedAnswersAndSkipStrayOnes)
{
    ScriptedDevice device;
    // This queued reply answers the empty follow-up that the host sends after the continued "OKA".
    device.replies.push_back({datagram(3, 0, 0, "Y0.5")});
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;
    // Installed after connect, so the handshake does not see it.
    device.override_answer = [](const Bytes& sent) -> std::vector<Bytes> {
        // The first read's stray answer carries another sequence number.
        static bool strayed = false;
        if (sent[0] == udp::PACKET_FASTBOOT && !strayed) {
            strayed = true;
            // The first datagram carries sequence - 1 and is skipped. The second has the right
            // number and a continuation flag, so the host asks for more.
            return {datagram(3, 0, static_cast<uint16_t>(sequence_of(sent) - 1), "FAILold"),
                    datagram(3, udp::FLAG_CONTINUATION, sequence_of(sent), "OKA")};
        }
        return {};
    };
    char reply[64] = {};
    // 7 bytes: "OKA" from the continued answer plus "Y0.5" from the follow-up.
    EXPECT_EQ(transport->read(reply, sizeof reply), 7);
    EXPECT_EQ(std::string(reply, 7), "OKAY0.5");
    // The host asked for the rest with an empty packet of the answer's id.
    ASSERT_EQ(sends->size(), 4u);
    // sends[2] is the empty read packet at 0x1235, and sends[3] is the follow-up at 0x1236.
    EXPECT_EQ((*sends)[3], datagram(3, 0, 0x1236));
    EXPECT_EQ(transport->sequence(), 0x1237);
}

TEST_F(UdpTransportTest, FailuresCarryTheirReason)
{
    struct Case {
        const char* what;
        std::vector<Bytes> answer;  // to the first fastboot packet
        bool is_write;
        // The length passed to read; the buffer itself always has 512 bytes.
        uint32_t room;
        const char* failure;
    };
    // An error answer split over two packets is joined into "bad block". 300 data bytes do not fit
    // a room of 256. A write's acknowledgement must not carry data. A three-byte datagram has no
    // full header.
    const Case cases[] = {
        {"error reply", {datagram(0, udp::FLAG_CONTINUATION, 0, "bad "), datagram(0, 0, 0, "block")}, false,
         64, "target reported error: bad block"},
        {"too much data", {datagram(3, 0, 0, std::string(300, 'd'))}, false, 256,
         "receive overflow, target sent too much fastboot data"},
        {"data to a write", {datagram(3, 0, 0, "OKAY")}, true, 0, "target sent fastboot data out-of-turn"},
        {"short datagram", {Bytes{3, 0, 0}}, false, 64, "protocol error: incomplete header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice device;
        std::string error;
        auto transport = connect(device, error);
        ASSERT_TRUE(transport) << error;
        std::vector<Bytes> answer = c.answer;
        // Answers with the scripted packets up to and including the first one that has the
        // continuation flag, then drops those packets so that the host's follow-up gets the rest.
        // Only packets with a full header get the sequence number patched in.
        device.override_answer = [&answer](const Bytes& sent) -> std::vector<Bytes> {
            // Error-id packets are answered too, because the host asks for the rest of a continued
            // answer with an empty packet of that answer's id.
            if (sent[0] != udp::PACKET_FASTBOOT && sent[0] != udp::PACKET_ERROR)
                return {};
            std::vector<Bytes> out;
            uint16_t sequence = sequence_of(sent);
            for (Bytes packet : answer) {
                if (packet.size() >= 4) {
                    packet[2] = static_cast<uint8_t>(sequence >> 8);
                    packet[3] = static_cast<uint8_t>(sequence);
                }
                out.push_back(packet);
                if (packet.size() >= 4 && packet[1] & udp::FLAG_CONTINUATION)
                    break;
            }
            // Once the whole list has gone out in a single answer it is kept, so any later packet
            // gets the same answer again.
            if (!out.empty() && out.size() < answer.size())
                answer.erase(answer.begin(), answer.begin() + static_cast<long>(out.size()));
            return out;
        };
        std::vector<char> buffer(512);
        int32_t result = c.is_write ? transport->write("getvar:x", 8) : transport->read(buffer.data(), c.room);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(transport->failure(), c.failure);
    }
}

TEST_F(UdpTransportTest, LostAnswersAreAskedForAgainUntilTheAttemptsRunOut)
{
    ScriptedDevice device;
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;

    // One answer lost: the same packet goes again and the exchange succeeds.
    device.replies.push_back({});
    device.replies.push_back({datagram(3, 0, 0, "OKAY")});
    size_t before = sends->size();
    char reply[16];
    EXPECT_EQ(transport->read(reply, sizeof reply), 4);
    ASSERT_EQ(sends->size(), before + 2);
    // The resent packet is byte for byte the same, sequence number included.
    EXPECT_EQ((*sends)[before], (*sends)[before + 1]);

    // A device that stays silent: 3600 / factor attempts of factor x 500 ms.
    transport->context.timing_factor = 24;
    device.replies.clear();
    // 200 silent replies outlast the 150 attempts, so the device never answers.
    for (int i = 0; i < 200; ++i)
        device.replies.push_back({});
    before = sends->size();
    size_t waits = timeouts->size();
    EXPECT_EQ(transport->read(reply, sizeof reply), -1);
    EXPECT_EQ(transport->failure(), "no response from target");
    EXPECT_EQ(sends->size() - before, 150u);
    ASSERT_EQ(timeouts->size() - waits, 150u);
    EXPECT_EQ(timeouts->back(), 12000);
}

TEST_F(UdpTransportTest, BulkPacketsAreNotAnsweredButTakeSequenceNumbers)
{
    ScriptedDevice device;
    device.packet_size = 1000;
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;
    size_t waits = timeouts->size();
    std::string data(2000, 'b');
    // With the bulk mark, 2000 bytes go as 996 + 996 + 8 in three packets. The returned count
    // leaves the mark out.
    EXPECT_EQ(transport->write(data.data(), 2000 | TRANSPORT_BULK_MARK), 2000);
    ASSERT_EQ(sends->size(), 5u);
    EXPECT_EQ((*sends)[2][1], udp::FLAG_BULK | udp::FLAG_CONTINUATION);
    EXPECT_EQ((*sends)[4][1], udp::FLAG_BULK);
    // No receive happens for bulk packets.
    EXPECT_EQ(timeouts->size(), waits);
    // Three packets advance the sequence from 0x1235 to 0x1238.
    EXPECT_EQ(transport->sequence(), 0x1238);
    // The next plain packet waits again.
    EXPECT_EQ(transport->write("x", 1), 1);
    EXPECT_EQ((*sends)[5][1], 0);
    EXPECT_EQ(timeouts->size(), waits + 1);
}

// Sequence numbers run on through 0xFFFF to 0: continued writes, bulk data
// and the answers that match them are numbered across the wrap.
TEST_F(UdpTransportTest, SequenceNumbersWrapAroundAt16Bits)
{
    ScriptedDevice device;
    // The init goes at 0xFFFE, so the first fastboot packet is numbered 0xFFFF.
    device.first_sequence = 0xFFFE;
    device.packet_size = 1000;  // 996 data bytes per packet
    device.replies.push_back({datagram(3, 0, 0, "OKAY")});
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;
    EXPECT_EQ(transport->sequence(), 0xFFFF);

    std::string message(1500, 'm');
    // 1500 bytes go as 996 + 504 at 0xFFFF and 0x0000. The bulk data takes 0x0001 to 0x0003, and
    // the read's empty packet goes at 0x0004, answered by the queued "OKAY".
    EXPECT_EQ(transport->write(message.data(), 1500), 1500);
    std::string data(2000, 'b');
    EXPECT_EQ(transport->write(data.data(), 2000 | TRANSPORT_BULK_MARK), 2000);
    char reply[16];
    EXPECT_EQ(transport->read(reply, sizeof reply), 4);

    std::vector<uint16_t> sequences;
    for (size_t i = 2; i < sends->size(); ++i)
        sequences.push_back(sequence_of((*sends)[i]));
    EXPECT_EQ(sequences, (std::vector<uint16_t>{0xFFFF, 0x0000, 0x0001, 0x0002, 0x0003, 0x0004}));
    EXPECT_EQ(transport->sequence(), 0x0005);
}

TEST_F(UdpTransportTest, DisconnectAndClose)
{
    ScriptedDevice device;
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;
    EXPECT_EQ(transport->send_disconnect(), 0);
    // The disconnect goes as a fastboot packet holding the text "disconnect", and it leaves the
    // next sequence at 0x1235.
    EXPECT_EQ(sends->back(), datagram(3, 0, 0x1235, "disconnect"));
    EXPECT_EQ(transport->sequence(), 0x1235);

    EXPECT_EQ(transport->close(), 0);
    char reply[8];
    // After close, reads fail with a reason, and a second close still returns 0.
    EXPECT_EQ(transport->read(reply, sizeof reply), -1);
    EXPECT_EQ(transport->failure(), "socket is closed");
    EXPECT_EQ(transport->close(), 0);
}

TEST_F(UdpTransportTest, TheFastbootLayerReportsTheTransportsReason)
{
    ScriptedDevice device;
    std::string error;
    auto transport = connect(device, error);
    ASSERT_TRUE(transport) << error;
    // An error-id answer to the command; the fastboot layer wraps the transport's failure text
    // into its own message.
    device.replies.push_back({datagram(0, 0, 0, "no response")});
    EXPECT_EQ(fastboot_command(*transport, "getvar:version"), -1);
    EXPECT_EQ(fastboot_error(), "status read failed (target reported error: no response)");
}

}  // namespace
