// Fastboot over UDP from the host's side: the datagrams a device answers
// with (handshake, replies, continuations, errors), and the bridge's look
// into Ethernet frames. Input: datagrams, each led by its length byte.
#include "fastboot/udp_packet.h"
#include "fastboot/udp_transport.h"
#include "link/netif_bridge.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Plays back a fixed list of datagrams: sends succeed while the buffer count is within the limit.
// Each receive hands out the next datagram, cut to the caller's length, or fails with EAGAIN once
// the list is empty.
class ScriptSocket : public udp::Socket {
public:
    explicit ScriptSocket(std::deque<std::vector<uint8_t>> answers) : answers_(std::move(answers)) {}
    bool send_buffers(const udp::SocketBuffer*, size_t count) override { return count <= udp::SOCKET_MAX_BUFFERS; }
    ssize_t receive(void* data, size_t length, int) override
    {
        timed_out_ = answers_.empty();
        if (timed_out_) {
            errno = EAGAIN;
            return -1;
        }
        std::vector<uint8_t> next = std::move(answers_.front());
        answers_.pop_front();
        size_t n = std::min(length, next.size());
        memcpy(data, next.data(), n);
        return static_cast<ssize_t>(n);
    }
    int close() override { return 0; }

private:
    std::deque<std::vector<uint8_t>> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input is first inspected as an Ethernet frame, and when it holds a fastboot datagram,
    // parsing, the header check and the checksum run with their results unused.
    FrameView view = netif_inspect(data, size);
    if (view.fastboot) {
        udp::Packet packet;
        udp::parse_packet(view.packet, view.packet_length, packet);
        udp::packet_well_formed(packet.header);
        udp6_checksum(data, view.packet_length + 8);
    }

    std::deque<std::vector<uint8_t>> answers;
    // Each length byte takes at most the bytes left after it, so input 03 aa bb cc 05 dd gives the
    // datagrams aa bb cc and dd. A zero length byte gives an empty datagram.
    for (size_t i = 0; i < size;) {
        size_t n = std::min<size_t>(data[i], size - i - 1);
        answers.emplace_back(data + i + 1, data + i + 1 + n);
        i += n + 1;
    }
    std::string error;
    auto transport = udp::UdpTransport::create(std::make_unique<ScriptSocket>(std::move(answers)), error);
    if (!transport)
        return 0;
    transport->context.timing_factor = udp::DATA_ATTEMPTS_BUDGET;  // one attempt per exchange
    uint8_t reply[256];
    transport->read(reply, sizeof reply);
    transport->write("getvar:version", 14);
    transport->read(reply, 16);
    return 0;
}
