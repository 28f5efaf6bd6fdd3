// The receive dispatch: frames from a device move its session through the
// stages and carry fastboot replies and data to the download thread.
#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_session.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Decodes a device's byte stream into loose text and typed frames, and routes each frame by the
// session's kind: LINK_NETIF frames carry Ethernet/IPv6 packets that are injected into the IPv6
// stack, while LINK_SMUX frames carry fastboot replies and data that are queued for the download
// thread. Both kinds share one stage machine: a sync token moves STAGE_SYNC to STAGE_HANDSHAKE,
// and the device's handshake answer calls link_enter_running. Replies are peeked at on the way to
// track the announced data count (remaining_data, data_mode) and the protocol version. Frames that
// count as activity go through touch, and SMUX reply, data and raw handling runs under state_lock.
std::string_view view(const SmuxFrame& frame)
{
    return {reinterpret_cast<const char*>(frame.payload), frame.length};
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool has_prefix(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Device bytes as a log line: printable characters only, so a device
// cannot forge or break log lines.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The cast keeps bytes above 0x7f from reaching isprint as negative values, which the C
        // library leaves undefined.
        if (isprint(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

void log_text(LinkSession* session, std::string_view text)
{
    link_log(session->connection_id, "#=> %s\n", printable(text).c_str());
}

// Exactly 8 hexadecimal digits.
bool parse_hex8(std::string_view text, uint32_t& value)
{
    // Only the first eight characters are read and anything after them is ignored, so
    // "0000001Fxyz" parses as 31.
    if (text.size() < 8)
        return false;
    value = 0;
    for (char c : text.substr(0, 8)) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Each digit shifts in four bits: "0000001F" becomes 0x1F, which is 31.
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

uint16_t be16(const uint8_t* bytes)
{
    // Big-endian: the bytes {0x01, 0x02} give 0x0102, which is 258.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t be32(const uint8_t* bytes)
{
    // Big-endian: the bytes {0, 0, 0x10, 0} give 4096.
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

void handle_text_bytes(LinkSession* session, const uint8_t* bytes, size_t length)
{
    // Loose text is logged only during sync; in later stages it is dropped.
    if (session->stage != STAGE_SYNC)
        return;
    for (size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(bytes[i]);
        if (c == '\n') {
            link_log(session->connection_id, "#=> %s\n", session->text_line.c_str());
            session->text_line.clear();
        } else if (isprint(static_cast<unsigned char>(c))) {
            // A line that reaches SMUX_FRAME_MAX without a newline is discarded and restarted,
            // which bounds text_line. Non-printable bytes, including '\r', never enter it.
            if (session->text_line.size() >= SMUX_FRAME_MAX)
                session->text_line.clear();
            session->text_line += c;
        }
    }
}

void touch(LinkSession* session)
{
    // Clearing silence_reported lets the next quiet spell be reported again.
    session->last_activity_ms = link_now();
    session->silence_reported = false;
}

bool ready(LinkSession* session)
{
    // Tokens that arrive before ready_deadline_ms are ignored.
    return link_now() >= session->ready_deadline_ms;
}

void enter_handshake(LinkSession* session)
{
    session->stage = STAGE_HANDSHAKE;
    // The handshake stage runs its own timer period.
    link_set_timer_repeat(session, LINK_HANDSHAKE_TIMER_MS);
}

// ---- LINK_NETIF ----------------------------------------------------------

constexpr size_t ETH_IP6_NEXT_HEADER = 20;
// Offsets into an Ethernet frame carrying IPv6. The 14-byte Ethernet header puts the next-header
// byte at 20. The 40-byte IPv6 header puts the UDP header at 54 and its length field at 58. The
// fastboot header (id, flags, 2-byte sequence) after the 8-byte UDP header puts the sequence at 64
// and the data at 66.
constexpr size_t ETH_UDP_LENGTH = 58;
constexpr size_t FASTBOOT_UDP_SEQUENCE = 64;
constexpr size_t FASTBOOT_UDP_DATA = 66;
// These are the IP protocol numbers for UDP (17) and ICMPv6 (58).
constexpr uint8_t NEXT_HEADER_UDP = 17;
constexpr uint8_t NEXT_HEADER_ICMP6 = 58;

// The fastboot-UDP data of a frame, bounded by the UDP length.
std::string_view netif_fastboot_data(const SmuxFrame& frame)
{
    // A frame too short to reach the data yields an empty view.
    if (frame.length < FASTBOOT_UDP_DATA)
        return {};
    // The UDP length counts from the UDP header at 54 (58 - 4). A UDP length of 20 gives an end of
    // 74, which leaves 8 data bytes from 66.
    size_t udp_end = ETH_UDP_LENGTH + 4 - 8 + be16(frame.payload + ETH_UDP_LENGTH);
    // A UDP length that ends inside the fastboot header clamps to 66, which gives empty data. One
    // that runs past the frame clamps to the frame's length.
    size_t end = std::min(frame.length, std::max(udp_end, FASTBOOT_UDP_DATA));
    return view(frame).substr(FASTBOOT_UDP_DATA, end - FASTBOOT_UDP_DATA);
}

void netif_peek_reply(LinkSession* session, const SmuxFrame& frame)
{
    std::string_view data = netif_fastboot_data(frame);
    uint32_t count = 0;
    // "DATA0000abcd" sets remaining_data to 0xabcd, which is 43981.
    if (has_prefix(data, "DATA") && parse_hex8(data.substr(4), count)) {
        session->remaining_data = count;
    } else if (session->version_code == 1 &&
               be16(frame.payload + FASTBOOT_UDP_SEQUENCE) == session->expected_reply_sequence &&
               has_prefix(data, "OKAY")) {
        std::string_view version = data.substr(4);
        // A reply is matched only while version_code is 1 and only when it carries the expected
        // sequence. "0.4" maps to 2, "0.5" to 3, and any other text to 0.
        session->version_code = version == "0.4" ? 2 : version == "0.5" ? 3 : 0;
    }
}

bool is_token(const SmuxFrame& frame, const char* token)
{
    // The frame must be exactly the four token bytes, with nothing before or after them.
    return frame.length == 4 && memcmp(frame.payload, token, 4) == 0;
}

void netif_sync_frame(LinkSession* session, const SmuxFrame& frame)
{
    const uint8_t* p = frame.payload;
    // Frames to an IPv6 multicast MAC (33:33:…) that carry ICMPv6 are dropped during sync without
    // a log line.
    if (frame.length > ETH_IP6_NEXT_HEADER && p[0] == 0x33 && p[1] == 0x33 &&
        p[ETH_IP6_NEXT_HEADER] == NEXT_HEADER_ICMP6)
        return;
    bool link_token = is_token(frame, "UUUU");
    bool smux_token = is_token(frame, "UOVX");
    if (!link_token && !smux_token) {
        log_text(session, view(frame));
        return;
    }
    // A token that arrives early is ignored, so the device must send it again after the deadline.
    if (!ready(session))
        return;
    link_log(session->connection_id, "device <%s> is ready to be enabled manually\n",
             link_device_path(session->connection_id).c_str());
    // "UUUU" keeps LINK_NETIF and starts the handshake. "UOVX" only switches the kind to LINK_SMUX
    // and stays in sync, so a later "UOVX" enters the handshake through smux_frame.
    if (link_token)
        enter_handshake(session);
    else
        session->kind = LINK_SMUX;
}

// Returns false when the frame does not count as activity.
bool netif_running_frame(LinkSession* session, const SmuxFrame& frame)
{
    // Frames too short to hold the next-header byte, and frames of other protocols, are neither
    // injected nor counted as activity.
    if (frame.length <= ETH_IP6_NEXT_HEADER)
        return false;
    uint8_t next = frame.payload[ETH_IP6_NEXT_HEADER];
    if (next != NEXT_HEADER_UDP && next != NEXT_HEADER_ICMP6)
        return false;
    // Only UDP frames are peeked at and clear netif_waiting; ICMPv6 goes to the stack unread.
    if (next == NEXT_HEADER_UDP) {
        netif_peek_reply(session, frame);
        session->netif_waiting = false;
    }
    netif_inject(frame.payload, frame.length);
    return true;
}

void netif_frame(LinkSession* session, const SmuxFrame& frame)
{
    bool activity = true;
    switch (frame.type) {
    case 0:
        if (session->stage == STAGE_SYNC)
            netif_sync_frame(session, frame);
        else if (session->stage == STAGE_RUNNING)
            activity = netif_running_frame(session, frame);
        break;
    case 1:
        log_text(session, view(frame));
        break;
    case 2:
        // A 6-byte frame of type 2 stores the device's MAC and is answered with the host's own MAC
        // as a type-3 frame.
        if (frame.length == 6) {
            memcpy(session->device_mac, frame.payload, 6);
            link_send_frame(session, session->own_mac, sizeof session->own_mac, 3);
        }
        break;
    case 3:
        // While enable_once is set, the answer is ignored and the session stays in the handshake.
        if (frame.length == 6 && session->stage == STAGE_HANDSHAKE && !session->enable_once) {
            memcpy(session->device_mac, frame.payload, 6);
            link_enter_running(session);
        }
        break;
    case 5:
        if (session->stage == STAGE_RUNNING)
            session->port->report_progress(frame.payload[0]);
        break;
    default:
        break;
    }
    // Every frame counts as activity except the running frames that netif_running_frame rejects,
    // including sync frames that were only logged.
    if (activity)
        touch(session);
}

// ---- LINK_SMUX -----------------------------------------------------------

void smux_data_packet(LinkSession* session, const uint8_t* bytes, size_t length)
{
    // Data outside STAGE_RUNNING is dropped without a log line.
    if (session->stage != STAGE_RUNNING)
        return;
    // Data right after a count that ended with its packet lies beyond the count.
    bool after_count = session->upload && session->count_ended_packet;
    session->count_ended_packet = false;
    // Data is accepted only during an upload in data mode, or as the packet right after one that
    // used up the count exactly.
    if ((!session->data_mode || !session->upload) && !after_count) {
        link_log(session->connection_id,
                 "#=> Warning: unexpected data received when in cmd mode\n");
        return;
    }
    // With 100 bytes owed and a 150-byte packet, remaining_data goes to -50. That gives an excess
    // of 50 and sets remaining_data back to 0.
    session->remaining_data -= static_cast<int64_t>(length);
    size_t excess = 0;
    if (session->remaining_data < 0) {
        // The packet goes to the reader whole. Data mode ends with it, so no
        // more than one packet (SMUX_BUFFER_SIZE bytes) lies beyond the count.
        link_log(session->connection_id, "#=> Error: too more data received!\n");
        excess = static_cast<size_t>(-session->remaining_data);
        session->remaining_data = 0;
    }
    if (session->remaining_data == 0) {
        session->data_mode = false;
        // count_ended_packet is set only when a packet ends exactly on the count, which is the
        // case that lets one further packet through as after_count.
        session->count_ended_packet = excess == 0;
    }
    // An empty packet can still end data mode, but it is not queued.
    if (length > 0)
        link_queue_packet(session, true, bytes, length, excess);
}

void smux_reply(LinkSession* session, const SmuxFrame& frame)
{
    std::string_view reply = view(frame);
    // Any reply closes the window for data past the count.
    session->count_ended_packet = false;
    // During an upload in data mode, only "PROG" replies are acted on, as progress. No reply is
    // queued for the reader then.
    if (session->data_mode && session->upload) {
        if (has_prefix(reply, "PROG"))
            session->port->report_progress(atoi(std::string(reply.substr(4)).c_str()));
        else
            link_log(session->connection_id,
                     "#=> Warning: unexpected response when in data mode\n");
        return;
    }
    if (session->data_mode) {
        // The device answered before the download's data was all sent.
        smux_end_data_phase(session);
        // data_cancelled records whether data was still owed when the reply came.
        session->data_cancelled = session->remaining_data > 0;
    }
    uint32_t count = 0;
    if (has_prefix(reply, "DATA") && parse_hex8(reply.substr(4), count)) {
        smux_end_data_phase(session);
        session->remaining_data = count;
        // A count of 0 opens a new phase without entering data mode.
        session->data_mode = count > 0;
        ++session->data_phase;
    } else if (session->version_code == 1 && has_prefix(reply, "OKAY")) {
        std::string_view version = reply.substr(4);
        // The SMUX mapping differs from the netif one: "0.6" maps to 4, "0.5" to 3, and anything
        // else to 0.
        session->version_code = version == "0.6" ? 4 : version == "0.5" ? 3 : 0;
    }
    // Every reply that reaches this point goes to the reader as a packet with more set to false.
    link_queue_packet(session, false, frame.payload, frame.length);
}

// Raw data is announced only inside an upload; what it carries beyond the
// upload's count is handled as data too.
void smux_raw_announce(LinkSession* session, const SmuxFrame& frame)
{
    if (frame.length != 4 || session->stage != STAGE_RUNNING || !session->data_mode ||
        !session->upload)
        return;
    // A nonzero big-endian count switches link_receive to taking the following raw bytes directly,
    // bypassing the frame decoder.
    session->raw_count = be32(frame.payload);
    session->raw_mode = session->raw_count > 0;
}

void smux_handshake_answer(LinkSession* session, const SmuxFrame& frame)
{
    if (frame.length != 2 || session->stage != STAGE_HANDSHAKE || session->enable_once)
        return;
    uint16_t payload = be16(frame.payload);
    // A payload of 0 means the host's default frame payload.
    session->max_frame_payload = payload == 0 ? SMUX_HOST_FRAME_PAYLOAD : payload;
    link_enter_running(session);
}

void smux_frame(LinkSession* session, const SmuxFrame& frame)
{
    bool activity = true;
    switch (frame.type) {
    case 0:
        if (session->stage == STAGE_SYNC && is_token(frame, "UOVX")) {
            enter_handshake(session);
        } else {
            log_text(session, view(frame));
            // Logged frames count as activity only before the session is running.
            activity = session->stage != STAGE_RUNNING;
        }
        break;
    case 2:
        smux_handshake_answer(session, frame);
        break;
    case 3:
        if (session->stage == STAGE_RUNNING) {
            // state_lock is taken around each change to the data-mode fields.
            std::lock_guard state(session->state_lock);
            smux_reply(session, frame);
        }
        break;
    case 4: {
        std::lock_guard state(session->state_lock);
        smux_data_packet(session, frame.payload, frame.length);
        break;
    }
    case 6: {
        std::lock_guard state(session->state_lock);
        smux_raw_announce(session, frame);
        break;
    }
    default:
        break;
    }
    if (activity)
        touch(session);
}

size_t smux_raw_chunk(LinkSession* session, const uint8_t* bytes, size_t count)
{
    // With raw_count 10 and 4 bytes left in the buffer, take is 4 and raw_count becomes 6, so raw
    // mode continues into the next call.
    size_t take = std::min<size_t>({SMUX_BUFFER_SIZE, session->raw_count, count});
    session->raw_count -= static_cast<uint32_t>(take);
    session->raw_mode = session->raw_count > 0;
    {
        std::lock_guard state(session->state_lock);
        // Raw bytes go through the same data accounting as data frames.
        smux_data_packet(session, bytes, take);
    }
    touch(session);
    return take;
}

}  // namespace

void link_receive(LinkSession& receiving, const uint8_t* bytes, size_t count)
{
    LinkSession* session = &receiving;
    // A closed session ignores any bytes that are still arriving.
    if (session->closed)
        return;
    size_t i = 0;
    while (i < count) {
        // Raw mode is checked on every pass, so an announce in the middle of a buffer routes the
        // rest of that buffer as raw bytes.
        if (session->kind == LINK_SMUX && session->raw_mode) {
            i += smux_raw_chunk(session, bytes + i, count - i);
            continue;
        }
        size_t used = 0;
        SmuxFrame frame{};
        // The decoder keeps partial-frame state across calls, and used advances past the bytes it
        // consumed.
        SmuxEvent event = smux_decode(session->decoder, bytes + i, count - i, used, frame);
        i += used;
        if (event == SMUX_TEXT)
            handle_text_bytes(session, frame.payload, frame.length);
        else if (event == SMUX_FRAME_DONE && session->kind == LINK_SMUX)
            smux_frame(session, frame);
        else if (event == SMUX_FRAME_DONE)
            netif_frame(session, frame);
    }
}
