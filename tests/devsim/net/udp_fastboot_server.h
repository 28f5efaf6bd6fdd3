// The device side of fastboot over UDP, on top of the simulated fastboot
// device: answers the query and initialisation packets, acknowledges the
// host's commands and data, answers read requests with the device's replies
// (continued over several packets when long), resends its last answer to a
// repeated sequence number, and never answers bulk packets. Written from the
// protocol's description, apart from the engine's code.
#pragma once

#include "fastboot_device.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace devsim {

// Datagram faults, by the 0-based count of the host's (non-bulk) datagrams
// and of the device's answers.
struct UdpFaults {
    std::set<uint64_t> drop_received;      // lost on the way to the device
    std::set<uint64_t> drop_answers;       // lost on the way back
    std::set<uint64_t> duplicate_answers;  // arrive twice
};

class UdpFastbootServer {
public:
    explicit UdpFastbootServer(FastbootDevice& device, uint16_t packet_size = 1452);

    // One datagram from the host; the datagrams that go back.
    std::vector<Bytes> receive(const uint8_t* datagram, size_t length);
    // Bulk data that reached the device beside IP: a whole packet, or the
    // unframed bytes announced by a data request.
    void receive_bulk_packet(const uint8_t* packet, size_t length);
    void receive_bulk_data(const uint8_t* bytes, size_t length);

    UdpFaults& faults() { return faults_; }
    uint64_t datagrams_received() const { return received_; }
    uint64_t duplicates_seen() const { return duplicates_; }
    uint64_t bulk_packets() const { return bulk_packets_; }
    uint64_t bulk_bytes() const { return bulk_bytes_; }

private:
    Bytes answer_fastboot(uint16_t sequence, const uint8_t* data, size_t length, bool& silent);
    void queue_replies(const std::vector<std::string>& replies);
    std::vector<Bytes> send(const Bytes& answer);

    FastbootDevice& device_;
    uint16_t packet_size_;
    size_t max_data_;
    UdpFaults faults_;
    std::deque<Bytes> messages_;  // replies that wait for the host's reads
    size_t message_offset_ = 0;
    bool answered_ = false;
    uint16_t last_sequence_ = 0;
    Bytes last_answer_;
    uint64_t received_ = 0;
    uint64_t answers_ = 0;
    uint64_t duplicates_ = 0;
    uint64_t bulk_packets_ = 0;
    uint64_t bulk_bytes_ = 0;
};

}  // namespace devsim
