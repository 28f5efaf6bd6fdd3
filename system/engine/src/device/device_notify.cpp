#include "device/device_notify.h"

#include "platform/serial_ports.h"

#include "core/engine_loop.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace {

struct NotifyItem {
    bool removed = false;
    PortInfo port;
};

std::mutex notify_mutex;
std::deque<NotifyItem> notify_queue;
uv_async_t* notify_wakeup;  // non-null while the notifications run
NotifyHandlers handlers;     // loop thread
// Opens and closes of ports on their way (loop thread): the host may enable
// several devices at once, and no arrival or removal is handled until all of
// them have ended.
int opens_and_closes_going = 0;

// Items are handled in the order queued; the lock is not held while one is
// handled, since handling may queue more or stop the notifications.
bool take_next(NotifyItem& item)
{
    std::lock_guard lock(notify_mutex);
    if (!notify_wakeup || notify_queue.empty() || opens_and_closes_going > 0)
        return false;
    item = std::move(notify_queue.front());
    notify_queue.pop_front();
    return true;
}

void notify_queue_cb(uv_async_t*)
{
    NotifyItem item;
    while (take_next(item)) {
        try {
            if (item.removed)
                handlers.removed(item.port);
            else
                handlers.arrived(item.port);
        } catch (const std::exception& e) {
            printf("device notification for <%s> failed: %s\n", item.port.path.c_str(), e.what());
        }
    }
}

void queue_item(bool removed, const PortInfo& port)
{
    std::lock_guard lock(notify_mutex);
    if (!notify_wakeup)
        return;
    notify_queue.push_back({removed, port});
    uv_async_send(notify_wakeup);
}

}  // namespace

bool device_notify_running()
{
    std::lock_guard lock(notify_mutex);
    return notify_wakeup != nullptr;
}

// The watcher may be prepared before the notifications start: stop it always.
void device_notify_stop()
{
    port_watch_stop();
    uv_async_t* wakeup;
    {
        std::lock_guard lock(notify_mutex);
        wakeup = notify_wakeup;
        notify_wakeup = nullptr;
        notify_queue.clear();
    }
    if (wakeup)
        close_and_delete(wakeup);
    opens_and_closes_going = 0;
}

void device_notify_start(const NotifyHandlers& item_handlers)
{
    if (device_notify_running())
        return;
    handlers = item_handlers;
    auto* wakeup = new uv_async_t;
    uv_async_init(engine_loop(), wakeup, notify_queue_cb);
    {
        std::lock_guard lock(notify_mutex);
        notify_wakeup = wakeup;
    }
    port_watch_start(queue_item);
}

void device_notify_arrival(const PortInfo& port)
{
    queue_item(false, port);
}

void device_notify_removal(const PortInfo& port)
{
    queue_item(true, port);
}

void device_notify_restart(const PortInfo& port)
{
    std::lock_guard lock(notify_mutex);
    if (!notify_wakeup)
        return;
    notify_queue.push_back({true, port});
    notify_queue.push_back({false, port});
    uv_async_send(notify_wakeup);
}

void device_notify_hold()
{
    ++opens_and_closes_going;
}

void device_notify_resume()
{
    if (opens_and_closes_going > 0)
        --opens_and_closes_going;
    std::lock_guard lock(notify_mutex);
    if (notify_wakeup)
        uv_async_send(notify_wakeup);
}
