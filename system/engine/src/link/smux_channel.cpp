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

std::string_view text_of(const uint8_t* bytes, size_t length)
{
    return {reinterpret_cast<const char*>(bytes), length};
}

// State lock held.
void inspect_command(LinkSession* session, const uint8_t* bytes, size_t length)
{
    std::string_view command = text_of(bytes, length);
    if (command == "getvar:version" && session->version_code == 0)
        session->version_code = 1;
    else if (command.substr(0, 9) == "download:")
        session->upload = false;
    else if (command == "enable:fast-download")
        session->fast_download = true;
    else if (command == "upload")
        session->upload = true;
}

// What one write of the fastboot client is, decided under the state lock.
struct SendPlan {
    enum What { COMMAND, DATA, DROP } what = DROP;
    size_t take = 0;       // data bytes within the announced count
    bool raw = false;      // unframed
    bool last = false;     // the data phase ends with these bytes
    uint32_t data_phase = 0;
};

SendPlan plan_send(LinkSession* session, const uint8_t* bytes, size_t length)
{
    std::lock_guard state(session->state_lock);
    SendPlan plan;
    if (session->data_cancelled) {
        // The rest of a download that the device has already answered.
        session->remaining_data -= static_cast<int64_t>(length);
        if (session->remaining_data <= 0) {
            session->remaining_data = 0;
            session->data_cancelled = false;
        }
        return plan;
    }
    if (!session->data_mode) {
        inspect_command(session, bytes, length);
        plan.what = SendPlan::COMMAND;
        return plan;
    }
    plan.what = SendPlan::DATA;
    plan.take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), session->remaining_data));
    session->remaining_data -= static_cast<int64_t>(plan.take);
    plan.raw = session->version_code == 4 && session->fast_download;
    plan.last = session->remaining_data == 0;
    plan.data_phase = session->data_phase;
    if (plan.last)
        smux_end_data_phase(session);
    return plan;
}

// The waits of the download thread's writes: the port taking no more counts
// as waiting for the device; a reply, an abort or the link's end stops them.
class SendWaits final : public PortWaits {
public:
    explicit SendWaits(LinkSession* session) : session_(session) {}
    bool stopped() override { return link_send_stopped(session_); }
    void waiting(bool waiting) override { link_writer_wait(session_, waiting); }

private:
    LinkSession* session_;
};

void port_write(LinkSession* session, const uint8_t* bytes, size_t length)
{
    SmuxStaging& send = session->send;
    if (send.port_failed || length == 0)
        return;
    SendWaits waits(session);
    PortWriteEnd end = session->writer ? session->writer->write(bytes, length, waits) : PortWriteEnd::FAILED;
    if (end != PortWriteEnd::FAILED)
        return;
    send.port_failed = true;
    link_log(session->connection_id, "send data to serial device <%s> failed with error \"system_error\"\n",
             link_device_path(session->connection_id).c_str());
}

void flush(LinkSession* session)
{
    SmuxStaging& send = session->send;
    size_t used = send.used;
    send.used = 0;
    port_write(session, send.buffer, used);
}

void reset_staging(SmuxStaging& send, uint32_t data_phase)
{
    send.used = 0;
    send.write_length = 0;
    send.open_frame_bytes = 0;
    send.frame_open = false;
    send.data_phase = data_phase;
}

void put(SmuxStaging& send, uint8_t byte)
{
    send.buffer[send.used++] = byte;
    ++send.write_length;
}

// Type-4 frames of at most max-frame-payload source bytes, escaped straight
// from the caller's bytes. A frame may stay open across calls. The writes of
// at most max write size that the frames are gathered into are counted,
// though the bytes go out whenever the buffer fills: where a write ends
// decides the closing flag of a data phase.
void stage_frames(LinkSession* session, const uint8_t* bytes, size_t length)
{
    SmuxStaging& send = session->send;
    size_t payload = session->max_frame_payload;
    size_t frame_room = smux_encoded_bound(payload) + 1;
    while (length > 0) {
        if (!send.frame_open) {
            if (send.write_length + frame_room > session->run.channel.write_limit) {
                flush(session);
                send.write_length = 0;
            }
            if (send.used + frame_room > LINK_STAGING_SIZE)
                flush(session);
            put(send, SMUX_FLAG);
            put(send, SMUX_ESCAPE);
            put(send, 4 ^ 0x20);
            send.frame_open = true;
            send.open_frame_bytes = 0;
        }
        size_t n = std::min(length, payload - send.open_frame_bytes);
        size_t escaped = smux_escape(send.buffer + send.used, bytes, n);
        send.used += escaped;
        send.write_length += escaped;
        send.open_frame_bytes += n;
        bytes += n;
        length -= n;
        if (send.open_frame_bytes == payload) {
            put(send, SMUX_FLAG);
            send.frame_open = false;
        }
    }
}

void finish_frames(LinkSession* session)
{
    SmuxStaging& send = session->send;
    if (send.frame_open) {
        put(send, SMUX_FLAG);
        send.frame_open = false;
    }
    if (send.write_length % USB_PACKET == 0)
        put(send, SMUX_FLAG);
    flush(session);
}

// Unframed: the bytes go to the port as they are, in writes of at most max
// write size.
void send_raw(LinkSession* session, const uint8_t* bytes, size_t length)
{
    SmuxStaging& send = session->send;
    size_t limit = session->run.channel.write_limit;
    while (length > 0) {
        size_t n = std::min(length, limit - send.write_length);
        port_write(session, bytes, n);
        send.write_length += n;
        if (send.write_length == limit)
            send.write_length = 0;
        bytes += n;
        length -= n;
    }
}

void send_data(LinkSession* session, const uint8_t* bytes, size_t length, const SendPlan& plan)
{
    if (plan.take < length)
        link_log(session->connection_id, "error: %zu bytes beyond the announced data dropped\n",
                 length - plan.take);
    SmuxStaging& send = session->send;
    if (send.data_phase != plan.data_phase)
        reset_staging(send, plan.data_phase);
    if (plan.raw) {
        send_raw(session, bytes, plan.take);
        return;
    }
    if (!send.buffer)
        send.buffer = link_staging_take();
    if (!send.buffer) {
        link_log(session->connection_id, "error: no memory for %zu bytes of data\n", plan.take);
        send.port_failed = true;
        return;
    }
    stage_frames(session, bytes, plan.take);
    if (plan.last)
        finish_frames(session);
}

void send_command(LinkSession* session, const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> frame(smux_encoded_bound(length));
    frame.resize(smux_encode(frame.data(), 3, bytes, length));
    port_write(session, frame.data(), frame.size());
}

}  // namespace

// Loop thread, or the sender under the state lock.
void smux_end_data_phase(LinkSession* session)
{
    session->data_mode = false;
    session->data_cancelled = false;
    session->raw_mode = false;
    session->raw_count = 0;
}

void smux_send_reset(LinkSession* session)
{
    link_staging_give(session->send.buffer);
    session->send = SmuxStaging{};
}

void smux_write(LinkSession* session, const void* bytes, size_t length)
{
    if (!link_layer_running() || length == 0 || session->closed || session->aborted)
        return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    SendPlan plan = plan_send(session, p, length);
    if (plan.what == SendPlan::COMMAND)
        send_command(session, p, length);
    else if (plan.what == SendPlan::DATA)
        send_data(session, p, length, plan);
}

int smux_read(LinkSession* session, void* buffer, size_t length)
{
    if (!link_layer_running() || session->closed)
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
