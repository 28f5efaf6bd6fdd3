/*
 * Converts between the 4-byte header and its fields, sequence number high byte first; parse_packet
 * points the packet at the bytes after the header, so the packet is usable only while those bytes
 * are.
 */
#include "fastboot/udp_packet.h"

namespace udp {

void write_header(const PacketHeader& header, uint8_t out[HEADER_SIZE])
{
    out[0] = header.id;
    out[1] = header.flags;
    out[2] = static_cast<uint8_t>(header.sequence >> 8);
    out[3] = static_cast<uint8_t>(header.sequence);
}

bool parse_packet(const uint8_t* bytes, size_t length, Packet& packet)
{
    // Cleared first, so a failed parse leaves no stale pointer or length.
    packet = {};
    if (!bytes || length < HEADER_SIZE)
        return false;
    packet.header.id = bytes[0];
    packet.header.flags = bytes[1];
    packet.header.sequence = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    packet.data = bytes + HEADER_SIZE;
    packet.length = length - HEADER_SIZE;
    return true;
}

bool packet_well_formed(const PacketHeader& header)
{
    return header.id <= PACKET_FASTBOOT && (header.flags & ~(FLAG_CONTINUATION | FLAG_BULK)) == 0;
}

}  // namespace udp
