// The link layer's lifetime, its send queue and the writes to the devices.
#include "link/link_layer.h"

#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/smux.h"

#include "core/engine_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// kind 0: an Ethernet frame from the network interface; 1: fastboot bytes.
struct SendItem {
    std::vector<uint8_t> bytes;
    int connection_id = 0;
    int kind = 0;
};

uv_loop_t* loop_of_link;
std::atomic<bool> layer_running{false};

std::mutex send_lock;
std::condition_variable send_drained;
std::deque<SendItem> send_queue;
std::unordered_map<int, size_t> send_queued_bytes;
std::unordered_map<int, size_t> write_backlog;  // handed to the port, not yet out
uv_async_t* send_wakeup;  // non-null between init and cleanup

void link_send_cb(uv_async_t*)
{
    link_send_drain();
}

}  // namespace

// Takes only what was queued on entry: a download thread that keeps the
// queue full must not hold the loop from the port's write events.
void link_send_drain()
{
    std::unique_lock lock(send_lock);
    for (size_t count = send_queue.size(); count > 0 && !send_queue.empty(); --count) {
        SendItem item = std::move(send_queue.front());
        send_queue.pop_front();
        lock.unlock();
        if (item.kind == 0)
            netif_to_device(item.bytes.data(), item.bytes.size());
        else
            smux_send(item.connection_id, item.bytes.data(), item.bytes.size());
        lock.lock();
        auto queued = send_queued_bytes.find(item.connection_id);
        if (queued != send_queued_bytes.end()) {
            queued->second -= item.bytes.size();
            if (queued->second == 0)
                send_queued_bytes.erase(queued);
        }
        send_drained.notify_all();
    }
}

namespace {

size_t bytes_of(const std::unordered_map<int, size_t>& counts, int connection_id)
{
    auto found = counts.find(connection_id);
    return found == counts.end() ? 0 : found->second;
}

// Download thread: waits while the device has more than the bounds queued;
// false when the link has gone meanwhile. A device that takes no more bytes
// is waited for as a silent device is; its reply ends the wait.
bool wait_for_room(std::unique_lock<std::mutex>& lock, int connection_id)
{
    bool device_waited = false;
    for (;;) {
        bool queue_full = bytes_of(send_queued_bytes, connection_id) > SMUX_SEND_QUEUE_BOUND;
        bool port_full = bytes_of(write_backlog, connection_id) > LINK_WRITE_BACKLOG_BOUND;
        if (!queue_full && !port_full)
            break;
        send_drained.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        bool gone = !layer_running || link_is_aborted(connection_id);
        bool replied = false;
        if (!gone && !queue_full) {
            replied = !link_writer_waits(connection_id, true);
            device_waited = true;
        }
        lock.lock();
        if (gone)
            return false;
        if (replied)
            break;
    }
    if (device_waited) {
        lock.unlock();
        link_writer_waits(connection_id, false);
        lock.lock();
    }
    return true;
}

void queue_item(SendItem item)
{
    send_queued_bytes[item.connection_id] += item.bytes.size();
    send_queue.push_back(std::move(item));
    if (send_wakeup)
        uv_async_send(send_wakeup);
}

}  // namespace

void link_layer_init(uv_loop_t* loop, const LinkHooks& hooks)
{
    link_set_hooks(hooks);
    loop_of_link = loop;
    auto* wakeup = new uv_async_t;
    uv_async_init(loop, wakeup, link_send_cb);
    std::lock_guard lock(send_lock);
    send_wakeup = wakeup;
}

void link_layer_cleanup()
{
    layer_running = false;
    link_sessions_destroy_all();
    uv_async_t* wakeup;
    {
        std::lock_guard lock(send_lock);
        wakeup = send_wakeup;
        send_wakeup = nullptr;
        send_queue.clear();
        send_queued_bytes.clear();
        write_backlog.clear();
    }
    send_drained.notify_all();
    if (wakeup)
        close_and_delete(wakeup);
}

void link_layer_start(bool dump)
{
    if (dump)
        printf("packet capture is not available: the network interface is not built\n");
    layer_running = true;
}

void link_layer_stop()
{
    layer_running = false;
}

void netstack_thread_main(void*)
{
    while (!engine_stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

void smux_write(int connection_id, const void* bytes, size_t length)
{
    if (!layer_running || length == 0)
        return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::unique_lock lock(send_lock);
    do {
        size_t chunk = std::min(length, SMUX_SEND_CHUNK);
        if (!wait_for_room(lock, connection_id))
            return;
        try {
            queue_item(SendItem{std::vector<uint8_t>(p, p + chunk), connection_id, 1});
        } catch (const std::bad_alloc& e) {
            printf("error: %s, packet_len = %d\n", e.what(), static_cast<int>(chunk));
            return;
        }
        p += chunk;
        length -= chunk;
    } while (length > 0);
}

size_t smux_queued_bytes(int connection_id)
{
    std::lock_guard lock(send_lock);
    return bytes_of(send_queued_bytes, connection_id);
}

void link_send_bytes(LinkSession* session, const uint8_t* bytes, size_t length)
{
    {
        std::lock_guard lock(send_lock);
        write_backlog[session->connection_id] += length;
    }
    link_hooks().write(session->connection_id, bytes, length);
}

void link_write_done(int connection_id, size_t length)
{
    std::lock_guard lock(send_lock);
    auto found = write_backlog.find(connection_id);
    if (found == write_backlog.end())
        return;
    found->second -= std::min(found->second, length);
    if (found->second == 0)
        write_backlog.erase(found);
    send_drained.notify_all();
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
