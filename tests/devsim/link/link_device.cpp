/*
 * Simulates the device end of a byte-stuffed serial link. Frames open and close with a flag byte,
 * and a flag or escape inside the payload is sent as an escape followed by the byte XOR 0x20. A
 * frame type rides as an escape plus 0x20 + type straight after the opening flag, and the reader
 * accepts types 1 to 6. receive() splits host bytes into frames through FrameReader, handing raw
 * data straight on while a count is pending. handle_frame() runs the sync and handshake stages and
 * passes commands and data to the FastbootPort. All device output goes through queue_output(),
 * where the fault knobs drop, corrupt and delay single bytes before take_output() hands them over.
 */
#include "devsim/link/link_device.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace devsim {

namespace {

constexpr uint8_t FLAG = 0x7E;
constexpr uint8_t ESCAPE = 0x7D;
constexpr size_t DEVICE_FRAME_LIMIT = 1999;
// Payload bytes past this cap are dropped, though the frame still closes and is delivered.
constexpr size_t READER_LIMIT = 1 << 20;

bool payload_is(const LinkFrame& frame, const char* text)
{
    size_t length = strlen(text);
    return frame.payload.size() == length && memcmp(frame.payload.data(), text, length) == 0;
}

bool is_sync_token(const LinkFrame& frame)
{
    return payload_is(frame, "UUUU") || payload_is(frame, "UOVX") || payload_is(frame, "PROD");
}

// Index of the first flag or escape byte in bytes[0, count), or count.
size_t find_special(const uint8_t* bytes, size_t count)
{
    size_t i = 0;
#ifdef __SSE2__
    const __m128i flag = _mm_set1_epi8(static_cast<char>(FLAG));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(ESCAPE));
    for (; i + 16 <= count; i += 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Each byte equal to either value sets one bit of mask; with the first flag at offset 5,
        // mask is 0x20 and ctz gives 5.
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, flag), _mm_cmpeq_epi8(chunk, escape)));
        if (mask != 0)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    // Covers the last fewer than 16 bytes, or all of them without SSE2.
    while (i < count && bytes[i] != FLAG && bytes[i] != ESCAPE)
        ++i;
    return i;
}

}  // namespace

// Type 0 gets no type marker. Example: type 3 with payload {0x41, 0x7E} gives 7E 7D 23 41 7D 5E
// 7E.
std::vector<uint8_t> encode_frame(int type, const uint8_t* payload, size_t length)
{
    std::vector<uint8_t> out{FLAG};
    if (type > 0) {
        out.push_back(ESCAPE);
        out.push_back(static_cast<uint8_t>(0x20 + type));
    }
    for (size_t i = 0; i < length; ++i) {
        if (payload[i] == FLAG || payload[i] == ESCAPE) {
            out.push_back(ESCAPE);
            out.push_back(static_cast<uint8_t>(payload[i] ^ 0x20));
        } else {
            out.push_back(payload[i]);
        }
    }
    out.push_back(FLAG);
    return out;
}

bool FrameReader::feed(uint8_t byte, LinkFrame& frame)
{
    switch (state_) {
    case READ_IDLE:
        if (byte == FLAG) {
            state_ = READ_FRAME;
            current_.type = 0;
            current_.payload.clear();
        }
        return false;
    case READ_FRAME:
        if (byte == ESCAPE) {
            state_ = READ_ESCAPE;
        } else if (byte == FLAG) {
            // Back-to-back flags, or a typed frame with no payload, yield no frame; this flag
            // opens the next one, so the state stays READ_FRAME.
            if (current_.payload.empty()) {
                current_.type = 0;
                return false;
            }
            // The buffers trade places, so that neither is allocated again.
            frame.type = current_.type;
            frame.payload.swap(current_.payload);
            current_.type = 0;
            current_.payload.clear();
            state_ = READ_IDLE;
            return true;
        } else if (current_.payload.size() < READER_LIMIT) {
            current_.payload.push_back(byte);
        }
        return false;
    case READ_ESCAPE:
        state_ = READ_FRAME;
        // 0x5E and 0x5D are the flag and escape XOR 0x20; any other escaped byte outside
        // 0x21..0x26 is dropped.
        if (byte == 0x5E)
            current_.payload.push_back(FLAG);
        else if (byte == 0x5D)
            current_.payload.push_back(ESCAPE);
        else if (byte >= 0x21 && byte <= 0x26)
            current_.type = byte - 0x20;
        return false;
    }
    return false;
}

size_t FrameReader::feed(const uint8_t* bytes, size_t length, LinkFrame& frame, bool& closed)
{
    closed = false;
    size_t i = 0;
    while (i < length) {
        // Plain payload bytes up to the next flag or escape are appended in one insert, capped at
        // what the limit leaves. Only the special byte goes through the byte-at-a-time path.
        if (state_ == READ_FRAME) {
            size_t end = i + find_special(bytes + i, length - i);
            size_t room = READER_LIMIT - std::min(READER_LIMIT, current_.payload.size());
            current_.payload.insert(current_.payload.end(), bytes + i, bytes + i + std::min(room, end - i));
            i = end;
            if (i == length)
                break;
        }
        // Stopping right after a closing flag lets the caller handle that frame before the next
        // bytes, which may be unframed data the frame announced.
        if (feed(bytes[i++], frame)) {
            closed = true;
            break;
        }
    }
    return i;
}

LinkDevice::LinkDevice(LinkDeviceKind kind, uint16_t max_frame_payload)
    : kind_(kind), max_frame_payload_(max_frame_payload)
{
}

void LinkDevice::set_mac(const uint8_t mac[6])
{
    memcpy(mac_, mac, sizeof mac_);
}

void LinkDevice::receive(const uint8_t* bytes, size_t length, uint64_t now_ms)
{
    // The time is kept even when the bytes are ignored, since output queued later is stamped with
    // it.
    now_ms_ = now_ms;
    if (silent_ || unplugged_)
        return;
    size_t i = 0;
    while (i < length) {
        // A pending raw count, set by expect_raw while a frame was handled, bypasses the frame
        // reader for exactly that many bytes.
        if (raw_expected_ > 0) {
            size_t n = std::min(raw_expected_, length - i);
            raw_expected_ -= n;
            deliver_data(bytes + i, n);
            i += n;
            continue;
        }
        bool closed = false;
        i += reader_.feed(bytes + i, length - i, frame_, closed);
        if (closed)
            handle_frame(frame_);
        // Once the device is unplugged, the rest of the input is discarded.
        if (unplugged_)
            return;
    }
}

std::vector<uint8_t> LinkDevice::take_output(uint64_t now_ms)
{
    std::vector<uint8_t> out;
    // Stops at the first byte not yet due, so bytes keep their order even if delay_ms changed
    // between sends.
    while (!output_.empty() && output_.front().first <= now_ms) {
        out.push_back(output_.front().second);
        output_.pop_front();
    }
    return out;
}

void LinkDevice::queue_output(const std::vector<uint8_t>& bytes)
{
    if (silent_ || unplugged_)
        return;
    // Seeding on first output lets a test set faults().seed after construction and still get a
    // repeatable run.
    if (!random_seeded_) {
        random_.seed(faults_.seed);
        random_seeded_ = true;
    }
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (uint8_t byte : bytes) {
        // Drop and corruption draw separately for each byte, and a dropped byte takes no
        // corruption draw.
        if (faults_.drop_rate > 0 && chance(random_) < faults_.drop_rate)
            continue;
        if (faults_.corrupt_rate > 0 && chance(random_) < faults_.corrupt_rate)
            byte ^= static_cast<uint8_t>(1u << (random_() % 8));
        output_.emplace_back(now_ms_ + faults_.delay_ms, byte);
    }
}

void LinkDevice::send_frame(int type, const uint8_t* payload, size_t length)
{
    queue_output(encode_frame(type, payload, length));
}

void LinkDevice::send_reply(std::string_view reply)
{
    send_frame(3, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
}

void LinkDevice::send_data(const uint8_t* bytes, size_t length, bool raw)
{
    if (raw) {
        // The count is big-endian: 5000 bytes give 00 00 13 88.
        const uint8_t count[4] = {static_cast<uint8_t>(length >> 24),
                                  static_cast<uint8_t>(length >> 16),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        send_frame(6, count, sizeof count);
        send_raw(bytes, length);
        return;
    }
    // Framed data is cut into pieces of at most 1999 bytes: 5000 bytes go as 1999, 1999 and 1002.
    for (size_t offset = 0; offset < length; offset += DEVICE_FRAME_LIMIT)
        send_frame(4, bytes + offset, std::min(DEVICE_FRAME_LIMIT, length - offset));
}

void LinkDevice::send_raw(const uint8_t* bytes, size_t length)
{
    queue_output(std::vector<uint8_t>(bytes, bytes + length));
}

// The host syncs again: answer, whatever the device's stage was.
void LinkDevice::handle_sync_token(const LinkFrame&)
{
    // Back in SYNC, commands and data frames are ignored until the handshake is done again.
    stage_ = DeviceStage::SYNC;
    ++tokens_seen_;
    const char* answer = kind_ == LinkDeviceKind::SMUX ? "UOVX" : "UUUU";
    send_frame(0, reinterpret_cast<const uint8_t*>(answer), 4);
}

void LinkDevice::handle_frame(const LinkFrame& frame)
{
    const uint8_t* p = frame.payload.data();
    size_t n = frame.payload.size();
    // Frames that match no branch, such as commands before the handshake or frames meant for the
    // other link kind, are dropped.
    if (frame.type == 0 && is_sync_token(frame)) {
        handle_sync_token(frame);
    } else if (kind_ == LinkDeviceKind::SMUX && frame.type == 1 && n == 2) {
        // The host's payload limit arrives big-endian and is only stored; the device answers with
        // its own limit in a type-2 frame.
        host_frame_payload_ = static_cast<uint16_t>(p[0] << 8 | p[1]);
        const uint8_t answer[2] = {static_cast<uint8_t>(max_frame_payload_ >> 8),
                                   static_cast<uint8_t>(max_frame_payload_)};
        send_frame(2, answer, sizeof answer);
        stage_ = DeviceStage::RUNNING;
    } else if (kind_ == LinkDeviceKind::NETIF && frame.type == 2 && n == 6) {
        memcpy(host_mac_, p, 6);
        send_frame(3, mac_, sizeof mac_);
        stage_ = DeviceStage::RUNNING;
    } else if (stage_ == DeviceStage::RUNNING && kind_ == LinkDeviceKind::SMUX &&
               frame.type == 3) {
        // Stored before the port is called, so the view the port gets points into commands_.
        commands_.emplace_back(reinterpret_cast<const char*>(p), n);
        if (port_)
            port_->on_command(*this, commands_.back());
    } else if (stage_ == DeviceStage::RUNNING && kind_ == LinkDeviceKind::SMUX &&
               frame.type == 4) {
        data_frame_sizes_.push_back(n);
        deliver_data(p, n);
    } else if (stage_ == DeviceStage::RUNNING && kind_ == LinkDeviceKind::NETIF &&
               frame.type == 0 && ethernet_hook_) {
        ethernet_hook_(*this, p, n);
    } else if (stage_ == DeviceStage::RUNNING && kind_ == LinkDeviceKind::NETIF && frame.type == 1 &&
               bulk_hook_) {
        bulk_hook_(*this, p, n);
    }
    check_conditions();
}

void LinkDevice::deliver_data(const uint8_t* bytes, size_t length)
{
    // Counted whether or not a port is attached.
    data_bytes_ += length;
    if (port_)
        port_->on_data(*this, bytes, length);
    check_conditions();
}

void LinkDevice::check_conditions()
{
    // Each flag is set once, when its condition first holds. Unplugging also throws away bytes
    // still queued for the host.
    if (!silent_ && silent_condition_ && silent_condition_(*this))
        silent_ = true;
    if (!unplugged_ && unplug_condition_ && unplug_condition_(*this)) {
        unplugged_ = true;
        output_.clear();
    }
}

}  // namespace devsim
