/*
 * Runs fastboot over numbered UDP datagrams on a connected socket. create sets the connect timing
 * factor and runs handshake, which learns the device's sequence number and agrees on a packet
 * size. read and write then go through send_data, which splits a message into packets. Each packet
 * goes to exchange_packet, which sends it, retries it on time-outs and gathers the device's
 * answer, following its continuation packets. sequence_, max_data_, receive_buffer_ and bulk_ are
 * shared by all these steps.
 */
#include "fastboot/udp_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace udp {

namespace {

uint16_t be16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void pause_30ms()
{
    // When a signal interrupts the sleep, nanosleep leaves the remaining time in `pause`, so the
    // loop sleeps only that remainder.
    timespec pause{0, 30 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<UdpTransport> UdpTransport::create(std::unique_ptr<Socket> socket, std::string& error)
{
    std::unique_ptr<UdpTransport> transport(new UdpTransport(std::move(socket)));
    // Set before the handshake, so each of its waits is 3 x 500 ms = 1500 ms, with up to four
    // tries per packet.
    transport->context.timing_factor = CONNECT_TIMING_FACTOR;
    if (!transport->handshake(error))
        return nullptr;
    return transport;
}

bool UdpTransport::handshake(std::string& error)
{
    // The query goes out with sequence 0 and in small packets, because no size has been agreed
    // yet.
    sequence_ = 0;
    receive_buffer_.assign(FIRST_RECEIVE_BUFFER, 0);
    max_data_ = FIRST_RECEIVE_BUFFER - HEADER_SIZE;
    bulk_ = false;

    uint8_t answer[4] = {};
    // The query carries no data; the first two bytes of its answer are the device's sequence
    // number, which every later packet continues from.
    int64_t count = send_data(PACKET_QUERY, nullptr, 0, answer, sizeof answer, HANDSHAKE_ATTEMPTS, error);
    if (count < 0)
        return false;
    if (count < 2) {
        error = "invalid query response from target";
        return false;
    }
    sequence_ = be16(answer);

    // Offers protocol version 1 and the host's largest packet, each high byte first.
    const uint8_t offer[4] = {PROTOCOL_VERSION >> 8, PROTOCOL_VERSION & 0xFF, HOST_MAX_PACKET >> 8,
                              HOST_MAX_PACKET & 0xFF};
    count = send_data(PACKET_INIT, offer, sizeof offer, answer, sizeof answer, HANDSHAKE_ATTEMPTS, error);
    if (count < 0)
        return false;
    if (count < 4) {
        error = "invalid initialization response from target";
        return false;
    }
    uint16_t version = be16(answer);
    uint16_t size = be16(answer + 2);
    char text[96];
    if (version == 0) {
        snprintf(text, sizeof text, "target reported invalid protocol version %d", version);
        error = text;
        return false;
    }
    if (size < DEVICE_MIN_PACKET) {
        snprintf(text, sizeof text, "target reported invalid packet size %d", size);
        error = text;
        return false;
    }
    // For example, a device offering 2048 gets 1452, so messages go in pieces of 1448 data bytes;
    // one offering 600 gets 600 and 596.
    size_t packet = std::min<size_t>(size, HOST_MAX_PACKET);
    max_data_ = packet - HEADER_SIZE;
    receive_buffer_.assign(packet, 0);
    return true;
}

int UdpTransport::data_attempts() const
{
    // A factor of zero or below counts as 1; with the default of 3, a data exchange allows 3600 /
    // 3 = 1200 attempts.
    int factor = std::max(1, context.timing_factor);
    return DATA_ATTEMPTS_BUDGET / factor;
}

int64_t UdpTransport::send_data(uint8_t id, const uint8_t* data, size_t length, uint8_t* answer, size_t room,
                                int attempts, std::string& error)
{
    if (!socket_) {
        error = "socket is closed";
        return -1;
    }
    int64_t total = 0;
    size_t offset = 0;
    // A do-while, so an empty message still sends one packet; read relies on this to ask the
    // device for its next answer.
    do {
        // For example, 3000 bytes with max data 1448 go as 1448 and 1448 with the continuation
        // flag, then 104 without it.
        size_t n = std::min(max_data_, length - offset);
        PacketHeader header;
        header.id = id;
        header.flags = static_cast<uint8_t>((bulk_ ? FLAG_BULK : 0) |
                                            (length - offset > max_data_ ? FLAG_CONTINUATION : 0));
        header.sequence = sequence_;
        int64_t count = exchange_packet(header, data ? data + offset : nullptr, n, answer, room, attempts, error);
        if (count < 0)
            return -1;
        total += count;
        // Answer bytes beyond the room are counted in the total but not stored, so `room` never
        // wraps, and the caller can compare the total with its room.
        size_t stored = std::min(static_cast<size_t>(count), room);
        if (answer)
            answer += stored;
        room -= stored;
        offset += n;
    } while (offset < length);
    return total;
}

int64_t UdpTransport::exchange_packet(PacketHeader header, const uint8_t* data, size_t length, uint8_t* answer,
                                      size_t room, int attempts, std::string& error)
{
    error.clear();
    if (attempts <= 0) {
        error = "no response from target";
        return -1;
    }
    int left = attempts;
    int64_t count = 0;
    size_t stored = 0;
    std::string reported;
    uint8_t last_id = PACKET_FASTBOOT;
    // With a factor of 3, each wait for an answer is 1500 ms.
    int timeout_ms = std::max(1, context.timing_factor) * ANSWER_TIMEOUT_UNIT_MS;
    for (;;) {
        uint8_t head[HEADER_SIZE];
        write_header(header, head);
        // The header and the data leave as one datagram without being copied together.
        SocketBuffer buffers[2] = {{head, sizeof head}, {data, data ? length : 0}};
        if (!socket_->send_buffers(buffers, 2)) {
            error = strerror(errno);
            return -1;
        }
        // A bulk packet gets no answer: the sequence moves on at once and no answer bytes are
        // counted.
        if (bulk_) {
            ++sequence_;
            return 0;
        }
        Packet reply;
        bool matched = false;
        // Replies with another sequence number, or another id that is not an error, are dropped,
        // such as late answers to an earlier try; only a time-out ends the wait unmatched.
        while (!matched) {
            ssize_t got = socket_->receive(receive_buffer_.data(), receive_buffer_.size(), timeout_ms);
            if (got < 0 && socket_->timed_out())
                break;
            if (got < 0) {
                error = strerror(errno);
                return -1;
            }
            if (!parse_packet(receive_buffer_.data(), static_cast<size_t>(got), reply)) {
                error = "protocol error: incomplete header";
                return -1;
            }
            matched = reply.header.sequence == header.sequence &&
                      (reply.header.id == header.id || reply.header.id == PACKET_ERROR);
        }
        if (!matched) {
            // Timed out: the same packet again while attempts are left.
            if (--left <= 0) {
                error = "no response from target";
                return -1;
            }
            continue;
        }
        ++sequence_;
        last_id = reply.header.id;
        if (last_id == PACKET_ERROR) {
            reported.append(reinterpret_cast<const char*>(reply.data), reply.length);
        } else {
            count += static_cast<int64_t>(reply.length);
            size_t take = std::min(reply.length, room - stored);
            if (answer && take > 0)
                memcpy(answer + stored, reply.data, take);
            stored += take;
        }
        if (!(reply.header.flags & FLAG_CONTINUATION))
            break;
        // The device set the continuation flag, so the host sends an empty packet with the reply's
        // id and the next sequence number to ask for the rest, with a fresh count of attempts.
        header = PacketHeader{reply.header.id, 0, sequence_};
        data = nullptr;
        length = 0;
        left = attempts;
    }
    // Only the id of the last reply decides failure; the text of every error packet in the chain
    // is joined into the message.
    if (last_id == PACKET_ERROR) {
        error = "target reported error: " + reported;
        return -1;
    }
    return count;
}

int32_t UdpTransport::fail(const std::string& reason, int error_number)
{
    // Keeps the reason for failure() and sets errno, so callers that look only at errno still see
    // a cause.
    failure_ = reason;
    fprintf(stderr, "UDP error: %s\n", reason.c_str());
    errno = error_number;
    return -1;
}

int32_t UdpTransport::read(void* data, uint32_t length)
{
    failure_.clear();
    std::string error;
    int64_t count = send_data(PACKET_FASTBOOT, nullptr, 0, static_cast<uint8_t*>(data), length,
                              data_attempts(), error);
    if (count < 0)
        return fail(error, EIO);
    // More bytes came than were asked for; the first `length` were stored and the rest only
    // counted.
    if (count > static_cast<int64_t>(length)) {
        failure_ = TRANSPORT_TOO_MUCH_DATA;
        fprintf(stderr, "UDP error: %s\n", TRANSPORT_TOO_MUCH_DATA);
        errno = EPROTO;
        return -1;
    }
    return static_cast<int32_t>(count);
}

int32_t UdpTransport::write(const void* data, uint32_t length)
{
    failure_.clear();
    // The mark makes every packet of this write bulk, so none waits for an answer; bulk_ is
    // cleared right after, so the next read awaits replies again.
    bulk_ = (length & TRANSPORT_BULK_MARK) != 0;
    length &= ~TRANSPORT_BULK_MARK;
    std::string error;
    int64_t count = send_data(PACKET_FASTBOOT, static_cast<const uint8_t*>(data), length, nullptr, 0,
                              data_attempts(), error);
    bulk_ = false;
    if (count < 0)
        return fail(error, EIO);
    // A write expects empty acknowledgements, so any answer data counts as a protocol error.
    if (count > 0) {
        failure_ = "target sent fastboot data out-of-turn";
        fprintf(stderr, "UDP error: target sent fastboot data out-of-turn\n");
        errno = EPROTO;
        return -1;
    }
    return static_cast<int32_t>(length);
}

int32_t UdpTransport::close()
{
    if (!socket_)
        return 0;
    int result = socket_->close();
    // With the socket gone, later reads and writes fail with "socket is closed", and a second
    // close returns 0.
    socket_.reset();
    return result;
}

int32_t UdpTransport::send_disconnect()
{
    // The pause comes before the socket check, so it is taken even when the socket is closed.
    pause_30ms();
    if (!socket_)
        return 0;
    static const char text[] = "disconnect";
    uint8_t head[HEADER_SIZE];
    // Uses the current sequence number without advancing it, and ignores whether the send went
    // through.
    write_header(PacketHeader{PACKET_FASTBOOT, 0, sequence_}, head);
    SocketBuffer buffers[2] = {{head, sizeof head}, {text, sizeof text - 1}};
    socket_->send_buffers(buffers, 2);
    return 0;
}

}  // namespace udp
