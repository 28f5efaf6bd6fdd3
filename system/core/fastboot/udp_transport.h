// Fastboot over UDP: every command, reply and data phase travels in numbered
// datagrams that the device answers one by one, with time-outs and retries.
// The transport works on a connected datagram `udp::Socket`; the engine's
// socket is the in-process IPv6 stack's, tests hand in their own.
#pragma once

#include "fastboot/transport.h"
#include "fastboot/udp_packet.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace udp {

struct SocketBuffer {
    const void* data;
    size_t length;
};

constexpr size_t SOCKET_MAX_BUFFERS = 16;

// A connected datagram socket.
class Socket {
public:
    virtual ~Socket() = default;
    // One datagram of all buffers (at most SOCKET_MAX_BUFFERS); true when
    // every byte went. errno tells why not.
    virtual bool send_buffers(const SocketBuffer* buffers, size_t count) = 0;
    // Waits up to `timeout_ms` for one datagram and takes at most `length`
    // bytes of it; the count, or -1 with timed_out() telling a time-out from
    // an error (errno).
    virtual ssize_t receive(void* data, size_t length, int timeout_ms) = 0;
    // 0 when already closed.
    virtual int close() = 0;

    bool timed_out() const { return timed_out_; }

protected:
    bool timed_out_ = false;
};

// The answer time-out is context.timing_factor x 500 ms, and a data
// exchange allows 3600 / factor attempts.
constexpr int ANSWER_TIMEOUT_UNIT_MS = 500;
constexpr int DATA_ATTEMPTS_BUDGET = 3600;
constexpr int HANDSHAKE_ATTEMPTS = 4;
constexpr int CONNECT_TIMING_FACTOR = 3;
constexpr uint16_t PROTOCOL_VERSION = 1;
// The largest datagram the host offers and takes: one Ethernet frame of
// 1500 bytes less the IPv6 and UDP headers, so nothing is fragmented.
constexpr uint16_t HOST_MAX_PACKET = 1452;
constexpr uint16_t DEVICE_MIN_PACKET = 512;
constexpr size_t FIRST_RECEIVE_BUFFER = 512;

class UdpTransport : public Transport {
public:
    // Builds the transport and runs the handshake at the timing factor of a
    // connect; none (with the reason in `error`) when it fails. The socket
    // goes with the transport.
    static std::unique_ptr<UdpTransport> create(std::unique_ptr<Socket> socket, std::string& error);

    int32_t read(void* data, uint32_t length) override;
    int32_t write(const void* data, uint32_t length) override;
    int32_t close() override;
    int32_t send_disconnect() override;
    std::string failure() const override { return failure_; }

    size_t max_data() const { return max_data_; }
    uint16_t sequence() const { return sequence_; }

private:
    explicit UdpTransport(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

    bool handshake(std::string& error);
    // Sends a message as packets of at most max data bytes and gathers the
    // answers' data into `answer` (at most `room` bytes kept); the count of
    // answer bytes, or -1.
    int64_t send_data(uint8_t id, const uint8_t* data, size_t length, uint8_t* answer, size_t room,
                      int attempts, std::string& error);
    int64_t exchange_packet(PacketHeader header, const uint8_t* data, size_t length, uint8_t* answer,
                            size_t room, int attempts, std::string& error);
    int data_attempts() const;
    int32_t fail(const std::string& reason, int error_number);

    std::unique_ptr<Socket> socket_;
    uint16_t sequence_ = 0;
    size_t max_data_ = FIRST_RECEIVE_BUFFER - HEADER_SIZE;
    std::vector<uint8_t> receive_buffer_;
    bool bulk_ = false;
    std::string failure_;
};

}  // namespace udp
