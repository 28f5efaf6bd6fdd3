// The LINK_SMUX channel: fastboot commands and data out, replies and data in.
#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/smux.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

constexpr size_t USB_PACKET = 512;

bool command_is(const uint8_t* bytes, size_t length, std::string_view text)
{
    return length == text.size() && memcmp(bytes, text.data(), length) == 0;
}

void inspect_command(LinkSession* session, const uint8_t* bytes, size_t length)
{
    std::string_view command(reinterpret_cast<const char*>(bytes), length);
    if (command == "getvar:version" && session->version_code == 0)
        session->version_code = 1;
    else if (command.substr(0, 9) == "download:")
        session->upload = false;
    else if (command == "enable:fast-download")
        session->fast_download = true;
    else if (command_is(bytes, length, "upload"))
        session->upload = true;
}

void flush(LinkSession* session)
{
    if (session->staged_length == 0)
        return;
    link_send_bytes(session, session->staging.data(), session->staged_length);
    session->staged_length = 0;
}

void stage_raw(LinkSession* session, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        size_t n = std::min(length, session->max_write_size - session->staged_length);
        memcpy(session->staging.data() + session->staged_length, bytes, n);
        session->staged_length += n;
        bytes += n;
        length -= n;
        if (session->staged_length == session->max_write_size)
            flush(session);
    }
}

// Type-4 frames of at most max-frame-payload source bytes; a frame may stay
// open across writes, and staged frames go out when the next one might not fit.
void stage_frames(LinkSession* session, const uint8_t* bytes, size_t length)
{
    size_t payload = session->max_frame_payload;
    uint8_t* out = session->staging.data();
    while (length > 0) {
        if (!session->frame_open) {
            if (session->staged_length + smux_encoded_bound(payload) + 1 > session->max_write_size)
                flush(session);
            out[session->staged_length++] = SMUX_FLAG;
            out[session->staged_length++] = SMUX_ESCAPE;
            out[session->staged_length++] = 4 ^ 0x20;
            session->frame_open = true;
            session->open_frame_bytes = 0;
        }
        size_t n = std::min(length, payload - session->open_frame_bytes);
        session->staged_length += smux_escape(out + session->staged_length, bytes, n);
        session->open_frame_bytes += n;
        bytes += n;
        length -= n;
        if (session->open_frame_bytes == payload) {
            out[session->staged_length++] = SMUX_FLAG;
            session->frame_open = false;
        }
    }
}

void finish_frames(LinkSession* session)
{
    if (session->frame_open) {
        session->staging[session->staged_length++] = SMUX_FLAG;
        session->frame_open = false;
    }
    if (session->staged_length % USB_PACKET == 0)
        session->staging[session->staged_length++] = SMUX_FLAG;
}

void send_data(LinkSession* session, const uint8_t* bytes, size_t length)
{
    if (session->aborted) {
        smux_fail_no_response(session);
        return;
    }
    size_t take = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(length), session->remaining_data));
    if (take < length)
        link_log(session->connection_id, "error: %zu bytes beyond the announced data dropped\n",
                 length - take);
    if (session->staging.size() < session->max_write_size + 1)
        session->staging.resize(session->max_write_size + 1);
    session->remaining_data -= static_cast<int64_t>(take);
    bool raw = session->version_code == 4 && session->fast_download;
    if (raw)
        stage_raw(session, bytes, take);
    else
        stage_frames(session, bytes, take);
    if (session->remaining_data > 0)
        return;
    if (!raw)
        finish_frames(session);
    flush(session);
    smux_end_data_phase(session);
}

// The rest of a download that the device has already answered.
void drop_cancelled(LinkSession* session, size_t length)
{
    session->remaining_data -= static_cast<int64_t>(length);
    if (session->remaining_data <= 0) {
        session->remaining_data = 0;
        session->data_cancelled = false;
    }
}

void send_command(LinkSession* session, const uint8_t* bytes, size_t length)
{
    inspect_command(session, bytes, length);
    link_send_frame(session, bytes, length, 3);
}

}  // namespace

void smux_end_data_phase(LinkSession* session)
{
    session->data_mode = false;
    session->data_cancelled = false;
    session->staged_length = 0;
    session->frame_open = false;
    session->open_frame_bytes = 0;
    session->raw_mode = false;
    session->raw_count = 0;
}

void smux_send(int connection_id, const uint8_t* bytes, size_t length)
{
    LinkSession* session = link_find(connection_id);
    if (!session || session->closed || session->stage != STAGE_RUNNING)
        return;
    session->last_host_send_ms = link_now();
    if (session->data_cancelled)
        drop_cancelled(session, length);
    else if (session->data_mode)
        send_data(session, bytes, length);
    else
        send_command(session, bytes, length);
}

int smux_read(int connection_id, void* buffer, size_t length)
{
    if (!link_layer_running())
        return 0;
    LinkSession* session = link_find(connection_id);
    if (!session)
        return 0;
    length = std::min<size_t>(length, INT_MAX);
    auto* out = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    bool beyond_count = false;
    std::unique_lock lock(session->lock);
    for (;;) {
        RxPacket packet;
        size_t offset = 0;
        if (!session->leftover.bytes.empty()) {
            packet = std::move(session->leftover);
            offset = session->leftover_offset;
            session->leftover = {};
            session->leftover_offset = 0;
        } else {
            if (session->receive_queue.empty()) {
                session->reader_waiting = true;
                session->reader_waiting_since_ms = link_now();
            }
            while (session->receive_queue.empty()) {
                lock.unlock();
                session->receive_semaphore.wait();
                lock.lock();
            }
            session->reader_waiting = false;
            // A reply after data waits for the next read. After bytes beyond
            // the count it comes along: the reader sees all the device sent.
            if (total > 0 && !session->receive_queue.front().more && !beyond_count)
                return static_cast<int>(total);
            packet = std::move(session->receive_queue.front());
            session->receive_queue.pop_front();
            session->queued_bytes -= packet.bytes.size();
        }
        if (session->aborted)
            break;
        bool more = packet.more;
        beyond_count = beyond_count || packet.excess > 0;
        size_t n = std::min(length - total, packet.bytes.size() - offset);
        memcpy(out + total, packet.bytes.data() + offset, n);
        total += n;
        // The unread rest of a data packet waits for the next read, except
        // for bytes beyond the announced count: a reply follows them.
        if (more && offset + n < packet.bytes.size() - packet.excess) {
            session->leftover = std::move(packet);
            session->leftover_offset = offset + n;
        }
        if (total == length || !more)
            return static_cast<int>(total);
    }
    return 0;
}
