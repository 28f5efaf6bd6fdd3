// The bridge between the network interface and the serial links: frames of
// the stack go to the device they are addressed to, frames of the devices
// go to the stack, and the fastboot-UDP packets are looked into on the way.
#include "link/netif_bridge.h"

#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/netstack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char NO_RESPONSE[] = "no response";
// Four bytes of fastboot header come before a packet's data. The view's `packet` starts at them.
constexpr size_t FASTBOOT_HEADER = 4;
// A fastboot packet of bulk data: it awaits no answer.
constexpr uint8_t FLAG_BULK = 0x80;

uint16_t be16(const uint8_t* bytes)
{
    // Big-endian: the bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

void store_be16(uint8_t* bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void send_data_request(LinkSession* session, const uint8_t header[FASTBOOT_HEADER], size_t count)
{
    // Room for the header plus the 21 characters of "data-request:" and eight hex digits. The
    // frame is sent with the length snprintf reports.
    uint8_t request[FASTBOOT_HEADER + 32];
    memcpy(request, header, FASTBOOT_HEADER);
    // Example: a count of 0x100000 gives "data-request:00100000".
    int text = snprintf(reinterpret_cast<char*>(request + FASTBOOT_HEADER), sizeof request - FASTBOOT_HEADER,
                        "data-request:%08x", static_cast<unsigned>(count));
    link_send_frame(session, request, FASTBOOT_HEADER + static_cast<size_t>(text), 1);
}

void flush_block(LinkSession* session, const uint8_t header[FASTBOOT_HEADER])
{
    send_data_request(session, header, session->netif_block_used);
    // The block follows its request unframed, straight to the port. It is then refilled from the
    // start.
    link_send_bytes(session, session->netif_block.data(), session->netif_block_used);
    session->netif_block_used = 0;
}

// Bulk data of a version 0.5 device: gathered into blocks of max write
// size, each announced by a "data-request" frame and written unframed.
void stage_bulk(LinkSession* session, const FrameView& view)
{
    const uint8_t* header = view.packet;
    const uint8_t* data = view.packet + FASTBOOT_HEADER;
    size_t length = view.packet_length - FASTBOOT_HEADER;
    // The block grows to the channel's write limit and is kept until the download ends.
    size_t limit = session->run.channel.write_limit;
    if (session->netif_block.size() < limit)
        session->netif_block.resize(limit);
    // remaining_data counts down the announced data. The loop splits a packet across blocks and
    // sends each block as soon as it is full. Example: with a limit of 0x100000 and 0xFFC00 bytes
    // used, a 1400-byte packet puts 1024 bytes into the block, which is flushed, and 376 into the
    // next one.
    session->remaining_data -= static_cast<int64_t>(length);
    while (length > 0) {
        size_t take = std::min(length, limit - session->netif_block_used);
        memcpy(session->netif_block.data() + session->netif_block_used, data, take);
        session->netif_block_used += take;
        data += take;
        length -= take;
        if (session->netif_block_used == limit)
            flush_block(session, header);
    }
    // Once all announced data has come, a partial block is flushed and a zero-length request marks
    // the end. A count that went negative is reset to 0.
    if (session->remaining_data > 0)
        return;
    if (session->netif_block_used > 0)
        flush_block(session, header);
    send_data_request(session, header, 0);
    session->remaining_data = 0;
}

void fastboot_to_device(LinkSession* session, const uint8_t* frame, size_t length, const FrameView& view)
{
    bool bulk = view.flags & FLAG_BULK;
    // Every packet of the host renews the template the made-up answer is built from, even before
    // the link runs.
    memcpy(session->reply_template, frame, FRAME_HEADERS);
    // After bulk data the host waits on its next packet.
    session->reply_sequence = static_cast<uint16_t>(bulk ? view.sequence + 1 : view.sequence);
    session->has_reply_template = true;
    if (session->stage != STAGE_RUNNING)
        return;
    int silence = 0;
    if (session->silence_reported) {
        // Lost: bulk data is dropped, a packet awaiting an answer gets the
        // made-up one.
        if (!bulk)
            netif_fail_no_response(session);
        return;
    }
    // An abort, or silence first seen here, answers this packet with "no response" instead of
    // sending it. Only the silence is logged.
    if (session->aborted || netif_silent(session, link_now(), silence)) {
        if (!session->aborted)
            link_log_lost(session, silence);
        netif_fail_no_response(session);
        return;
    }
    // The device owes an answer after bulk data too. Each bulk packet is new
    // data; a packet sent again while waiting does not restart the clock.
    if (bulk || !session->netif_waiting)
        session->last_host_send_ms = link_now();
    session->netif_waiting = true;
    if (!bulk) {
        std::string_view data(reinterpret_cast<const char*>(view.packet + FASTBOOT_HEADER),
                              view.packet_length - FASTBOOT_HEADER);
        // Only an 80-byte frame whose packet data is exactly "getvar:version", and only while
        // version_code is 0, counts as the version query. Its answer is expected under the next
        // sequence number.
        if (session->version_code == 0 && length == 80 && data == "getvar:version") {
            session->version_code = 1;
            session->expected_reply_sequence = static_cast<uint16_t>(view.sequence + 1);
        }
        // A packet that awaits an answer goes to the device as the whole frame, headers included.
        link_send_frame(session, frame, length, 0);
    } else if (session->version_code < 3) {
        link_send_frame(session, view.packet, view.packet_length, 1);
    } else {
        stage_bulk(session, view);
    }
}

void unicast_to_device(LinkSession* session, const uint8_t* frame, size_t length, const FrameView& view)
{
    // ICMPv6 frames pass only while the link runs and no silence has been reported.
    if (view.kind == FrameKind::ICMP6) {
        if (session->stage == STAGE_RUNNING && !session->silence_reported)
            link_send_frame(session, frame, length, 0);
        return;
    }
    // Other UDP goes on only when it leaves the run's local port and carries a fastboot header.
    if (view.kind != FrameKind::UDP || view.source_port != session->run.channel.local_port || !view.fastboot)
        return;
    fastboot_to_device(session, frame, length, view);
}

}  // namespace

FrameView netif_inspect(const uint8_t* frame, size_t length)
{
    FrameView view;
    // Frames too short to hold the next-header byte keep the view's default values.
    if (!frame || length <= FRAME_NEXT_HEADER)
        return view;
    // A destination MAC starting 33:33 is IPv6 multicast.
    if (frame[0] == 0x33 && frame[1] == 0x33) {
        view.kind = FrameKind::MULTICAST;
        return view;
    }
    uint8_t next = frame[FRAME_NEXT_HEADER];
    if (next == NEXT_HEADER_ICMP6) {
        view.kind = FrameKind::ICMP6;
        return view;
    }
    if (next != NEXT_HEADER_UDP) {
        view.kind = FrameKind::OTHER;
        return view;
    }
    // UDP needs the whole 8-byte UDP header. A frame without it is SHORT, and netif_to_device
    // drops it.
    view.kind = length >= FRAME_UDP + 8 ? FrameKind::UDP : FrameKind::SHORT;
    if (view.kind != FrameKind::UDP)
        return view;
    view.source_port = be16(frame + FRAME_UDP);
    size_t udp_length = be16(frame + FRAME_UDP_LENGTH);
    // The packet ends at the UDP length, clipped to the frame, so bytes past the datagram are left
    // out.
    size_t end = std::min(length, FRAME_UDP + udp_length);
    // A fastboot view needs a UDP payload of at least the 4 header bytes and a frame that reaches
    // the data offset.
    if (udp_length < 8 + FASTBOOT_HEADER || end < FRAME_FASTBOOT_DATA)
        return view;
    view.fastboot = true;
    view.flags = frame[FRAME_FASTBOOT_FLAGS];
    view.sequence = be16(frame + FRAME_FASTBOOT_SEQUENCE);
    view.packet = frame + FRAME_HEADERS;
    view.packet_length = end - FRAME_HEADERS;
    return view;
}

uint32_t inet_checksum(uint32_t start, const uint8_t* bytes, size_t length)
{
    uint64_t sum = start;
    // Sums 16-bit big-endian words, with an odd last byte padded by a zero low byte. Carries fold
    // back in: 0x1FFFE becomes 0xFFFF.
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum);
}

uint16_t udp6_checksum(const uint8_t* frame, size_t udp_length)
{
    // The pseudo-header comes first: both 16-byte addresses, the 32-bit UDP length as two halves,
    // and the next-header value. The UDP header and data follow.
    uint32_t sum = inet_checksum(0, frame + FRAME_IP6_SOURCE, 32);
    sum = inet_checksum(sum + static_cast<uint32_t>(udp_length >> 16) + static_cast<uint32_t>(udp_length & 0xFFFF) +
                            NEXT_HEADER_UDP,
                        frame + FRAME_UDP, udp_length);
    auto result = static_cast<uint16_t>(~sum & 0xFFFF);
    // A computed 0 is sent as 0xFFFF, since 0 in the UDP checksum field means no checksum was
    // computed.
    return result == 0 ? 0xFFFF : result;
}

void netif_inject(const uint8_t* frame, size_t length)
{
    // Frames that arrive after the link layer stopped are dropped. Each frame passed on is
    // captured before the stack gets it.
    if (!link_layer_running())
        return;
    link_capture(frame, length);
    netif_stack_input(frame, length);
}

void netif_to_device(const uint8_t* frame, size_t length, LinkSession* sender)
{
    FrameView view = netif_inspect(frame, length);
    if (view.kind == FrameKind::SHORT)
        return;
    // A UDP frame of a download goes to that download's device, when it is
    // addressed to it; a closed session's run is only waiting to be joined.
    if (sender && view.kind == FrameKind::UDP) {
        if (!sender->closed && memcmp(frame, sender->device_mac, 6) == 0)
            unicast_to_device(sender, frame, length, view);
        return;
    }
    // Other frames go to every open LINK_NETIF session in a copy of the list. Multicast goes to
    // each running session with no silence reported; unicast goes only to the session whose device
    // MAC is the destination.
    for (LinkSession* session : link_sessions()) {
        if (session->kind != LINK_NETIF || session->closed)
            continue;
        if (view.kind == FrameKind::MULTICAST) {
            if (session->stage == STAGE_RUNNING && !session->silence_reported)
                link_send_frame(session, frame, length, 0);
        } else if (memcmp(frame, session->device_mac, 6) == 0) {
            unicast_to_device(session, frame, length, view);
        }
    }
}

void netif_fail_no_response(LinkSession* session)
{
    // Nothing is answered before the host has sent a packet, since the reply is built from that
    // packet's headers.
    if (!session->has_reply_template)
        return;
    const uint8_t* t = session->reply_template;
    constexpr size_t TEXT = sizeof NO_RESPONSE - 1;
    constexpr size_t UDP_LENGTH = 8 + FASTBOOT_HEADER + TEXT;
    uint8_t frame[FRAME_HEADERS + FASTBOOT_HEADER + TEXT];
    // The reply swaps the template's MAC addresses, IPv6 source and destination, and UDP ports, so
    // it reaches the stack as the device's answer.
    memcpy(frame, t + 6, 6);
    memcpy(frame + 6, t, 6);
    memcpy(frame + 12, t + 12, 2);
    memcpy(frame + 14, t + 14, 8);
    memcpy(frame + FRAME_IP6_SOURCE, t + FRAME_IP6_DESTINATION, 16);
    memcpy(frame + FRAME_IP6_DESTINATION, t + FRAME_IP6_SOURCE, 16);
    // Bytes 18 and 19 hold the IPv6 payload length, here equal to the UDP length: 8 + 4 + 11 = 23.
    store_be16(frame + 18, UDP_LENGTH);
    frame[FRAME_NEXT_HEADER] = NEXT_HEADER_UDP;
    memcpy(frame + FRAME_UDP, t + FRAME_UDP + 2, 2);
    memcpy(frame + FRAME_UDP + 2, t + FRAME_UDP, 2);
    store_be16(frame + FRAME_UDP_LENGTH, UDP_LENGTH);
    // The checksum field is zeroed before the sum is taken over it, and filled in afterwards.
    store_be16(frame + FRAME_UDP_CHECKSUM, 0);
    frame[FRAME_HEADERS] = 0;
    frame[FRAME_HEADERS + 1] = 0;
    // reply_sequence holds the packet's own sequence number, or the next one after bulk data.
    store_be16(frame + FRAME_FASTBOOT_SEQUENCE, session->reply_sequence);
    memcpy(frame + FRAME_FASTBOOT_DATA, NO_RESPONSE, TEXT);
    store_be16(frame + FRAME_UDP_CHECKSUM, udp6_checksum(frame, UDP_LENGTH));
    // Handed to the stack as if it came from the device, so the download's waiting read takes it
    // as the answer.
    netif_inject(frame, sizeof frame);
}
