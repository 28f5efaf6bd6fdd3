// What the bridge between the network interface and the serial links reads
// in an Ethernet frame that carries IPv6, UDP and a fastboot-UDP packet.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FRAME_NEXT_HEADER = 20;     // IPv6 next header
constexpr size_t FRAME_IP6_SOURCE = 22;
constexpr size_t FRAME_IP6_DESTINATION = 38;
constexpr size_t FRAME_UDP = 54;             // UDP source port
constexpr size_t FRAME_UDP_LENGTH = 58;
constexpr size_t FRAME_UDP_CHECKSUM = 60;
constexpr size_t FRAME_HEADERS = 62;         // Ethernet, IPv6 and UDP headers
constexpr size_t FRAME_FASTBOOT_FLAGS = 63;
constexpr size_t FRAME_FASTBOOT_SEQUENCE = 64;
constexpr size_t FRAME_FASTBOOT_DATA = 66;
constexpr uint8_t NEXT_HEADER_UDP = 17;
constexpr uint8_t NEXT_HEADER_ICMP6 = 58;

enum class FrameKind { SHORT, MULTICAST, ICMP6, UDP, OTHER };

struct FrameView {
    FrameKind kind = FrameKind::SHORT;
    uint16_t source_port = 0;
    // UDP frames with a whole fastboot-UDP header: the packet within the
    // UDP length (the padding of short frames is not part of it).
    bool fastboot = false;
    uint8_t flags = 0;
    uint16_t sequence = 0;
    const uint8_t* packet = nullptr;
    size_t packet_length = 0;
};

// Reads the frame's headers; never reads beyond `length`.
FrameView netif_inspect(const uint8_t* frame, size_t length);

// The running ones' complement sum of big-endian 16-bit words, with the
// carry added back, not inverted; an odd last byte is a word's high byte.
uint32_t inet_checksum(uint32_t start, const uint8_t* bytes, size_t length);
// The UDP checksum of an IPv6 frame's datagram (0 is sent as 0xFFFF).
uint16_t udp6_checksum(const uint8_t* frame, size_t udp_length);
