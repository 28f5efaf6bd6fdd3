/*
 * Carries commands from any thread to the loop thread. engine_queue_command appends under the
 * mutex and wakes the loop through an async handle, whose callback drains the queue into the
 * handler. Commands are accepted only between init and close; close frees whatever is left.
 */
#include "core/command_queue.h"

#include "core/engine_loop.h"

#include <deque>
#include <mutex>

namespace {

std::mutex queue_mutex;
std::deque<EngineCommand> command_queue;
uv_async_t* command_wakeup;  // non-null while the loop runs
EngineCommandHandler command_handler;  // loop thread

bool take_front(EngineCommand& command)
{
    std::lock_guard lock(queue_mutex);
    if (command_queue.empty())
        return false;
    command = std::move(command_queue.front());
    command_queue.pop_front();
    return true;
}

// From the exit on, what is still queued is dropped: the way out stops
// everything those commands would act on.
void engine_dispatch_commands(uv_async_t*)
{
    EngineCommand command;
    // Several wake-ups may merge into one callback, so each call drains everything queued.
    while (take_front(command)) {
        if (command_handler && !engine_stopping())
            command_handler(std::move(command));
    }
}

}  // namespace

void engine_command_queue_init(uv_loop_t* loop, EngineCommandHandler handler)
{
    command_handler = handler;
    auto* wakeup = new uv_async_t;
    uv_async_init(loop, wakeup, engine_dispatch_commands);
    std::lock_guard lock(queue_mutex);
    // Published only after uv_async_init, since engine_queue_command sends on the handle as soon
    // as it is non-null.
    command_wakeup = wakeup;
}

void engine_command_queue_close()
{
    uv_async_t* wakeup;
    std::deque<EngineCommand> stale;
    {
        std::lock_guard lock(queue_mutex);
        wakeup = command_wakeup;
        command_wakeup = nullptr;
        // Left-over commands are freed outside the lock, when `stale` goes out of scope.
        stale.swap(command_queue);
    }
    if (wakeup)
        uv_close(reinterpret_cast<uv_handle_t*>(wakeup),
                 [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
}

bool engine_queue_command(int type, std::unique_ptr<CommandPayload> payload)
{
    std::lock_guard lock(queue_mutex);
    // On refusal the payload is freed when the parameter goes out of scope.
    if (!command_wakeup || engine_stopping())
        return false;
    command_queue.push_back({type, std::move(payload)});
    uv_async_send(command_wakeup);
    return true;
}
