// The link layer's lifetime, the loop's own writes to the devices, the
// network stack's frames on their way to the loop (and the UDP senders'
// wait for room) and the packet capture.
#include "link/link_layer.h"

#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_staging.h"
#include "link/netif_bridge.h"
#include "link/netstack.h"
#include "link/pcap_file.h"

#include "core/engine_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

uv_loop_t* loop_of_link;
std::atomic<bool> layer_running{false};

// The stack's frames on their way to the loop. Each session counts the bytes
// of its UDP frames in that queue and the bytes handed to its port and not
// yet out (atomics of its own): a UDP send waits on its session while either
// is over its bound, so that a device that takes its data slowly holds its
// own sender only. A UDP frame carries its session from the queue's entry
// on: the slot of its source port, which is the host's port of the download
// that sends it.
struct StackFrame {
    std::vector<uint8_t> bytes;
    LinkSession* sender = nullptr;
};
std::mutex frames_lock;
std::deque<StackFrame> stack_frames;
// Under the frames lock: by UDP port, the session whose download runs on it.
std::array<LinkSession*, 65536> udp_senders{};
uv_async_t* frames_wakeup;  // non-null between init and cleanup

constexpr size_t NETIF_QUEUE_BOUND = 2 * 1024 * 1024;
constexpr size_t NETIF_BACKLOG_BOUND = 4 * 1024 * 1024;
// How long a closing UDP socket waits for its last frames to be routed.
constexpr auto NETIF_SENT_BOUND = std::chrono::seconds(2);

std::mutex capture_lock;
FILE* capture;

constexpr char CAPTURE_FILE[] = "ovrix.pcap";

void count_down(std::atomic<size_t>& count, size_t length)
{
    size_t now = count.load();
    while (!count.compare_exchange_weak(now, now - std::min(now, length))) {
    }
}

// Takes only what was queued on entry, so that a busy stack cannot hold the
// loop from its other work.
void stack_frames_cb(uv_async_t*)
{
    std::unique_lock lock(frames_lock);
    for (size_t count = stack_frames.size(); count > 0 && !stack_frames.empty(); --count) {
        StackFrame frame = std::move(stack_frames.front());
        stack_frames.pop_front();
        lock.unlock();
        link_capture(frame.bytes.data(), frame.bytes.size());
        netif_to_device(frame.bytes.data(), frame.bytes.size(), frame.sender);
        // The sender's run is joined on this thread only, after its frames
        // have been unhooked.
        if (frame.sender) {
            count_down(frame.sender->queued_frame_bytes, frame.bytes.size());
            link_netif_wake(frame.sender);
        }
        lock.lock();
    }
}

// Frames lock held.
LinkSession* udp_sender(const uint8_t* frame, size_t length)
{
    FrameView view = netif_inspect(frame, length);
    return view.kind == FrameKind::UDP ? udp_senders[view.source_port] : nullptr;
}

}  // namespace

void link_layer_init(uv_loop_t* loop, const LinkHooks& hooks)
{
    link_set_hooks(hooks);
    loop_of_link = loop;
    auto* wakeup = new uv_async_t;
    uv_async_init(loop, wakeup, stack_frames_cb);
    std::lock_guard lock(frames_lock);
    frames_wakeup = wakeup;
}

void link_layer_cleanup()
{
    layer_running = false;
    link_sessions_destroy_all();
    link_staging_trim();
    uv_async_t* wakeup;
    {
        std::lock_guard lock(frames_lock);
        wakeup = frames_wakeup;
        frames_wakeup = nullptr;
        stack_frames.clear();
        // Written where set only: the pages of unused ports stay untouched.
        for (LinkSession*& sender : udp_senders) {
            if (sender)
                sender = nullptr;
        }
    }
    if (wakeup)
        close_and_delete(wakeup);
}

void link_layer_start(bool dump)
{
    if (dump) {
        std::lock_guard lock(capture_lock);
        pcap_close(capture);
        capture = pcap_open(CAPTURE_FILE);
    }
    layer_running = true;
}

void link_layer_stop()
{
    layer_running = false;
    link_wake_all_writers();
    std::lock_guard lock(capture_lock);
    pcap_close(capture);
    capture = nullptr;
}

void link_capture(const uint8_t* frame, size_t length)
{
    std::lock_guard lock(capture_lock);
    if (capture && !pcap_write(capture, frame, length)) {
        printf("Can't write to %s\n", CAPTURE_FILE);
        pcap_close(capture);
        capture = nullptr;
    }
}

void netstack_thread_main(void*)
{
    netstack_start();
    while (!engine_stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void netif_link_output(const uint8_t* frame, size_t length)
{
    if (!layer_running)
        return;
    StackFrame item;
    try {
        item.bytes.assign(frame, frame + length);
    } catch (const std::bad_alloc& e) {
        printf("error: %s, packet_len = %d\n", e.what(), static_cast<int>(length));
        return;
    }
    std::lock_guard lock(frames_lock);
    item.sender = udp_sender(frame, length);
    if (item.sender)
        item.sender->queued_frame_bytes += length;
    stack_frames.push_back(std::move(item));
    if (frames_wakeup)
        uv_async_send(frames_wakeup);
}

// A device that takes no more bytes is waited for as a silent one is: the
// wait counts as waiting for the device; an abort, the layer's stop or the
// link's end stop it. Once the link is lost, its frames are dropped: its
// port's backlog holds the sender no longer.
bool link_netif_wait_for_room(LinkSession* session)
{
    std::unique_lock lock(session->netif_lock);
    bool device_waited = false;
    bool room = false;
    for (;;) {
        bool lost = session->silence_reported;
        bool queue_full = session->queued_frame_bytes > NETIF_QUEUE_BOUND;
        bool port_full = !lost && session->write_backlog > NETIF_BACKLOG_BOUND;
        if (!queue_full && !port_full) {
            room = true;
            break;
        }
        if (session->closed || !layer_running || session->aborted)
            break;
        if (port_full != device_waited) {
            lock.unlock();
            link_writer_wait(session, port_full);
            device_waited = port_full;
            lock.lock();
            continue;
        }
        // The drain, the port's progress, a stop and the link's loss notify
        // (under the lock, after what they changed); the bound is a safety
        // net only.
        session->netif_room.wait_for(lock, std::chrono::seconds(1));
    }
    lock.unlock();
    if (device_waited)
        link_writer_wait(session, false);
    return room;
}

void link_netif_wait_sent(LinkSession* session)
{
    std::unique_lock lock(session->netif_lock);
    auto deadline = std::chrono::steady_clock::now() + NETIF_SENT_BOUND;
    while (session->queued_frame_bytes > 0 && !session->closed && layer_running && !session->aborted) {
        if (session->netif_room.wait_until(lock, deadline) == std::cv_status::timeout)
            return;
    }
}

void link_netif_wake(LinkSession* session)
{
    std::lock_guard lock(session->netif_lock);
    session->netif_room.notify_all();
}

void link_write_done(LinkSession& session, size_t length)
{
    count_down(session.write_backlog, length);
    link_netif_wake(&session);
}

void link_udp_sender_start(LinkSession* session)
{
    std::lock_guard lock(frames_lock);
    udp_senders[session->run.channel.local_port] = session;
}

void link_udp_sender_end(LinkSession* session)
{
    std::lock_guard lock(frames_lock);
    LinkSession*& slot = udp_senders[session->run.channel.local_port];
    if (slot == session)
        slot = nullptr;
    for (StackFrame& frame : stack_frames) {
        if (frame.sender == session)
            frame.sender = nullptr;
    }
    session->queued_frame_bytes = 0;
}

uv_loop_t* link_loop()
{
    return loop_of_link;
}

bool link_layer_running()
{
    return layer_running;
}

uint64_t link_now()
{
    return link_hooks().now_ms();
}

void link_send_bytes(LinkSession* session, const uint8_t* bytes, size_t length)
{
    session->write_backlog += length;
    if (!session->port->write(bytes, length))
        link_write_done(*session, length);
}

void link_send_frame(LinkSession* session, const uint8_t* payload, size_t length, int type)
{
    std::vector<uint8_t> frame(smux_encoded_bound(length));
    frame.resize(smux_encode(frame.data(), type, payload, length));
    link_send_bytes(session, frame.data(), frame.size());
}

void link_send_token(LinkSession* session, const char token[4])
{
    const uint8_t bytes[5] = {static_cast<uint8_t>(token[0]), static_cast<uint8_t>(token[1]),
                              static_cast<uint8_t>(token[2]), static_cast<uint8_t>(token[3]),
                              SMUX_FLAG};
    link_send_bytes(session, bytes, sizeof bytes);
}
