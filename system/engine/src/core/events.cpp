/*
 * Keeps one mutex-guarded queue of texts for the host and drains it on the libuv thread pool. The
 * loop thread adds texts with engine_post_event and starts a delivery at once; other threads use
 * events_push, which wakes the loop through the async handle so that start_delivery still runs on
 * the loop thread. Only one delivery runs at a time, on the single work request, which keeps the
 * texts in queue order. Its done callback, back on the loop thread, either starts the next round
 * or clears the running flag. events_open must come before any text is pushed, and events_close at
 * the loop's end.
 */
#include "core/events.h"

#include "core/engine_loop.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace {

std::mutex event_mutex;
std::deque<std::string> event_queue;
uv_async_t* event_wakeup;  // non-null while the events are open (under event_mutex)
std::atomic<ovrix_engine_cb> host_callback{nullptr};
std::atomic<int> host_user{0};
// True from start_delivery until a done callback finds nothing left. delivery_request may be
// queued only once at a time, and this flag guards that.
std::atomic<bool> delivery_running{false};
uv_loop_t* event_loop;
uv_work_t delivery_request;
// Per thread, so only the pool thread that is running the callback sees it true.
thread_local bool inside_callback = false;

bool take_front(std::string& text)
{
    std::lock_guard lock(event_mutex);
    if (event_queue.empty())
        return false;
    text = std::move(event_queue.front());
    event_queue.pop_front();
    return true;
}

bool queue_empty()
{
    std::lock_guard lock(event_mutex);
    return event_queue.empty();
}

void deliver_events(uv_work_t*)
{
    // Runs on a pool thread. Each text is taken out under the lock but handed to the host outside
    // it, so pushes from other threads never wait for the callback. Once the engine stops, it
    // returns at once and leaves the rest in the queue.
    std::string text;
    while (take_front(text)) {
        if (ovrix_engine_cb cb = host_callback.load()) {
            inside_callback = true;
            cb(text.c_str(), host_user.load());
            inside_callback = false;
        }
        if (engine_stopping())
            return;
    }
}

void queue_delivery();

void deliver_events_done(uv_work_t*, int)
{
    // Runs on the loop thread. A text pushed just after the worker found the queue empty saw
    // delivery_running still true and started nothing; looking again here keeps it from staying in
    // the queue.
    if (!queue_empty() && !engine_stopping())
        queue_delivery();
    else
        delivery_running = false;
}

void queue_delivery()
{
    uv_queue_work(event_loop, &delivery_request, deliver_events, deliver_events_done);
}

// Loop thread: a delivery takes what is queued, unless one runs already.
void start_delivery()
{
    if (delivery_running || engine_stopping() || queue_empty())
        return;
    delivery_running = true;
    queue_delivery();
}

}  // namespace

std::string event_text(const Json::Value& event)
{
    Json::StyledWriter writer;
    return writer.write(event);
}

void engine_post_event(std::string text)
{
    if (engine_stopping())
        return;
    {
        std::lock_guard lock(event_mutex);
        event_queue.push_back(std::move(text));
    }
    // Called on the loop thread, so start_delivery runs directly, without the async wake-up.
    start_delivery();
}

void engine_post_json(const Json::Value& event)
{
    engine_post_event(event_text(event));
}

void events_push(std::string text)
{
    if (engine_stopping())
        return;
    std::lock_guard lock(event_mutex);
    if (!event_wakeup)
        return;
    event_queue.push_back(std::move(text));
    // The send stays under the lock, so events_close cannot take the handle away between the check
    // and the send.
    uv_async_send(event_wakeup);
}

int events_register_callback(ovrix_engine_cb cb, int user)
{
    host_user = user;
    host_callback = cb;
    return user;
}

void events_unregister_callback()
{
    host_callback = nullptr;
    host_user = 0;
}

void events_open(uv_loop_t* loop)
{
    event_loop = loop;
    delivery_running = false;
    auto* wakeup = new uv_async_t;
    // The handle is published under the lock only after uv_async_init, so events_push on another
    // thread never sends on a handle that is not ready.
    uv_async_init(loop, wakeup, [](uv_async_t*) { start_delivery(); });
    std::lock_guard lock(event_mutex);
    event_wakeup = wakeup;
}

void events_close()
{
    uv_async_t* wakeup;
    {
        std::lock_guard lock(event_mutex);
        // Taken and cleared under the lock, so later pushes drop their text. The handle is then
        // closed outside the lock and freed in its close callback.
        wakeup = event_wakeup;
        event_wakeup = nullptr;
    }
    if (wakeup)
        close_and_delete(wakeup);
}

bool events_delivery_running()
{
    return delivery_running;
}

void events_drop_pending()
{
    std::lock_guard lock(event_mutex);
    event_queue.clear();
}

bool events_in_host_callback()
{
    return inside_callback;
}
