/*
 * Implements the device end of fastboot over UDP on top of the simulated device. receive() splits
 * the 4-byte header into id, flags and a big-endian sequence, and hands bulk-flagged datagrams to
 * the bulk path without answering them. For other datagrams it applies the injected receive drops
 * and replays the cached answer when a sequence repeats. Otherwise it builds one query, init or
 * fastboot answer, caches it with its sequence and passes it through send(), where answer drops
 * and duplicates apply. Device replies wait in messages_ and go out in pieces of at most max_data_
 * bytes, one per empty fastboot packet from the host, with message_offset_ marking the position
 * inside the front message.
 */
#include "devsim/net/udp_fastboot_server.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

constexpr uint8_t ID_ERROR = 0;
constexpr uint8_t ID_QUERY = 1;
constexpr uint8_t ID_INIT = 2;
constexpr uint8_t ID_FASTBOOT = 3;
constexpr uint8_t CONTINUATION = 0x01;
constexpr uint8_t BULK = 0x80;

// Builds a datagram from the id, the flags, the sequence high byte first and then the payload, so
// sequence 0x1234 gives bytes 2 and 3 as 0x12 and 0x34.
Bytes packet(uint8_t id, uint8_t flags, uint16_t sequence, const uint8_t* data = nullptr, size_t length = 0)
{
    Bytes out(4 + length);
    out[0] = id;
    out[1] = flags;
    out[2] = static_cast<uint8_t>(sequence >> 8);
    out[3] = static_cast<uint8_t>(sequence);
    if (length > 0)
        memcpy(out.data() + 4, data, length);
    return out;
}

}  // namespace

UdpFastbootServer::UdpFastbootServer(FastbootDevice& device, uint16_t packet_size)
    : device_(device), packet_size_(packet_size), max_data_(packet_size - 4u)
{
}

void UdpFastbootServer::queue_replies(const std::vector<std::string>& replies)
{
    for (const std::string& reply : replies) {
        messages_.emplace_back(reply.begin(), reply.end());
        if (reply.rfind("DATA", 0) == 0 && device_.has_upload())
            messages_.push_back(device_.take_upload());
    }
}

void UdpFastbootServer::receive_bulk_packet(const uint8_t* data, size_t length)
{
    if (length < 4)
        return;
    ++bulk_packets_;
    receive_bulk_data(data + 4, length - 4);
}

void UdpFastbootServer::receive_bulk_data(const uint8_t* bytes, size_t length)
{
    bulk_bytes_ += length;
    if (length > 0)
        queue_replies(device_.receive(bytes, length));
}

Bytes UdpFastbootServer::answer_fastboot(uint16_t sequence, const uint8_t* data, size_t length, bool& silent)
{
    if (length > 0) {
        // A packet with payload carries host data and gets an empty fastboot acknowledgement,
        // except that exactly "disconnect" gets no answer.
        bool disconnect = length == 10 && memcmp(data, "disconnect", 10) == 0;
        queue_replies(device_.receive(data, length));
        silent = disconnect;
        return packet(ID_FASTBOOT, 0, sequence);
    }
    if (messages_.empty()) {
        // Nothing to say yet: the host asks again.
        silent = true;
        return {};
    }
    const Bytes& message = messages_.front();
    // With max_data_ 1448 and a 3000-byte message, three reads return 1448 and 1448 bytes flagged
    // CONTINUATION, then 104 bytes with flags 0, after which the message is popped and the offset
    // reset.
    size_t n = std::min(max_data_, message.size() - message_offset_);
    bool more = message_offset_ + n < message.size();
    Bytes answer = packet(ID_FASTBOOT, more ? CONTINUATION : 0, sequence, message.data() + message_offset_, n);
    message_offset_ += n;
    if (!more) {
        messages_.pop_front();
        message_offset_ = 0;
    }
    return answer;
}

std::vector<Bytes> UdpFastbootServer::receive(const uint8_t* datagram, size_t length)
{
    if (length < 4)
        return {};
    uint8_t id = datagram[0];
    uint8_t flags = datagram[1];
    uint16_t sequence = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
    const uint8_t* data = datagram + 4;
    size_t data_length = length - 4;
    if (flags & BULK) {
        receive_bulk_packet(datagram, length);
        return {};
    }
    if (faults_.drop_received.count(received_++))
        return {};
    // A repeated sequence gets the cached answer without running anything again, and it still goes
    // through send(), so it takes a new answer index for faults.
    if (answered_ && sequence == last_sequence_) {
        ++duplicates_;
        return send(last_answer_);
    }
    Bytes answer;
    switch (id) {
    case ID_QUERY: {
        uint16_t next = static_cast<uint16_t>(sequence + 1);
        const uint8_t next_bytes[2] = {static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
        answer = packet(ID_QUERY, 0, sequence, next_bytes, 2);
        break;
    }
    case ID_INIT: {
        // The host's size is read from payload bytes 2 and 3, or taken as 512 if the payload is
        // shorter. The smaller size wins, so host 512 against 1452 gives 512 and max_data_ 508.
        uint16_t host_size = data_length >= 4 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : 512;
        uint16_t size = std::min(packet_size_, host_size);
        max_data_ = size - 4u;
        const uint8_t init[4] = {0, 1, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        answer = packet(ID_INIT, 0, sequence, init, 4);
        break;
    }
    case ID_FASTBOOT: {
        bool silent = false;
        answer = answer_fastboot(sequence, data, data_length, silent);
        if (silent)
            return {};
        break;
    }
    // Error and unknown packets are neither answered nor cached.
    case ID_ERROR:
    default:
        return {};
    }
    answered_ = true;
    last_sequence_ = sequence;
    last_answer_ = answer;
    return send(answer);
}

std::vector<Bytes> UdpFastbootServer::send(const Bytes& answer)
{
    uint64_t index = answers_++;
    if (faults_.drop_answers.count(index))
        return {};
    if (faults_.duplicate_answers.count(index))
        return {answer, answer};
    return {answer};
}

}  // namespace devsim
