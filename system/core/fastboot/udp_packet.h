// The datagrams of fastboot over UDP: a 4-byte header (id, flags, sequence
// number in network order) followed by the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace udp {

enum PacketId : uint8_t {
    PACKET_ERROR = 0,
    PACKET_QUERY = 1,
    PACKET_INIT = 2,
    PACKET_FASTBOOT = 3,
};

constexpr uint8_t FLAG_CONTINUATION = 0x01;  // more packets of this message follow
constexpr uint8_t FLAG_BULK = 0x80;          // host to device: no answer is awaited
constexpr size_t HEADER_SIZE = 4;
constexpr uint16_t DEFAULT_PORT = 5554;

struct PacketHeader {
    uint8_t id = PACKET_FASTBOOT;
    uint8_t flags = 0;
    uint16_t sequence = 0;
};

struct Packet {
    PacketHeader header;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

void write_header(const PacketHeader& header, uint8_t out[HEADER_SIZE]);

// False when the bytes are too short for a header; `packet` then names nothing.
bool parse_packet(const uint8_t* bytes, size_t length, Packet& packet);

// A known id with no flag bits other than the two defined ones.
bool packet_well_formed(const PacketHeader& header);

}  // namespace udp
