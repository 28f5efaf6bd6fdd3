#include "core/engine_loop.h"

#include "core/command_queue.h"
#include "core/events.h"
#include "core/uv_lock.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

#ifdef OVRIX_CHECK_HANDLES
constexpr bool HANDLE_CHECK = true;
#else
constexpr bool HANDLE_CHECK = false;
#endif

constexpr uint64_t WOUND_DOWN_CHECK_MS = 10;

std::atomic<bool> stop_flag{false};
std::mutex lifecycle_mutex;
bool engine_running;
std::shared_future<void> deferred_exit;

uv_loop_t loop;
uv_thread_t engine_thread_handle;
UvSemaphore init_semaphore;  // the loop thread is up, then the modules have started
uv_async_t* start_wakeup;
uv_async_t* exit_wakeup;
uv_timer_t* wind_down_timer;  // looks whether the way out has wound down
bool exit_handled;  // loop thread: the way out has ended
EngineModules modules;  // written before the loop thread starts

void engine_start_cb(uv_async_t*)
{
    if (modules.start)
        modules.start(&loop);
    close_and_delete(start_wakeup);
    init_semaphore.post();
}

void wind_down_check_cb(uv_timer_t*)
{
    if (modules.wound_down && !modules.wound_down())
        return;
    close_and_delete(wind_down_timer);
    if (modules.stop)
        modules.stop();
    close_and_delete(exit_wakeup);
    exit_handled = true;
    uv_stop(&loop);
}

// The loop runs on while the work in flight winds down.
void engine_exit_cb(uv_async_t*)
{
    if (modules.wind_down)
        modules.wind_down();
    uv_timer_start(wind_down_timer, wind_down_check_cb, 0, WOUND_DOWN_CHECK_MS);
}

// Every module closes the handles it made before the loop ends. One left open
// is a fault of that module: a checking build names it on the process's own
// error stream and aborts; otherwise it is closed here so the loop can end.
void close_leftover_handles()
{
    int leftovers = 0;
    uv_walk(&loop, [](uv_handle_t* handle, void* count) {
        if (uv_is_closing(handle))
            return;
        ++*static_cast<int*>(count);
        dprintf(STDERR_FILENO, "ovrix: a libuv %s handle was left open at the loop's end\n",
                uv_handle_type_name(uv_handle_get_type(handle)));
        uv_close(handle, nullptr);
    }, &leftovers);
    if (HANDLE_CHECK && leftovers > 0)
        abort();
}

// The loop ends with nothing left on it.
void close_loop()
{
    close_leftover_handles();
    uv_run(&loop, UV_RUN_DEFAULT);
    int status = uv_loop_close(&loop);
    if (HANDLE_CHECK && status != 0) {
        dprintf(STDERR_FILENO, "ovrix: the loop could not be closed: %s\n", uv_strerror(status));
        abort();
    }
}

void engine_thread(void*)
{
    uv_loop_init(&loop);
    events_open(&loop);
    engine_command_queue_init(&loop, modules.run_command);
    start_wakeup = new uv_async_t;
    exit_wakeup = new uv_async_t;
    uv_async_init(&loop, start_wakeup, engine_start_cb);
    uv_async_init(&loop, exit_wakeup, engine_exit_cb);
    wind_down_timer = new uv_timer_t;
    uv_timer_init(&loop, wind_down_timer);
    exit_handled = false;
    init_semaphore.post();

    // The stop flag alone does not end the loop: the exit wake-up may still be
    // on its way, so the loop ends once its callback has run.
    for (;;) {
        int alive = uv_run(&loop, UV_RUN_ONCE);
        if (exit_handled)
            break;
        if (!alive) {
            printf("!!!!!! Un-expected uv_run exited !!!!!!\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    engine_command_queue_close();
    events_close();
    close_loop();
}

void wait_for_delivery()
{
    while (events_delivery_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void finish_exit()
{
    wait_for_delivery();
    uv_async_send(exit_wakeup);
    uv_thread_join(&engine_thread_handle);
    events_unregister_callback();
    events_drop_pending();
}

// Inside the host callback, an exit that waits for this very callback holds
// the lifecycle (or has deferred its end to after it): nothing may wait for
// it there. False when such an exit is under way.
bool lock_lifecycle(std::unique_lock<std::mutex>& lock)
{
    if (!events_in_host_callback()) {
        lock.lock();
        return true;
    }
    while (!lock.try_lock()) {
        if (stop_flag)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !deferred_exit.valid();
}

}  // namespace

int engine_init(const EngineModules& with)
{
    std::unique_lock lock(lifecycle_mutex, std::defer_lock);
    if (!lock_lifecycle(lock)) {
        dprintf(STDERR_FILENO, "ovrix: the engine cannot start again inside the host callback while its exit "
                               "waits for that callback to return\n");
        return -1;
    }
    if (deferred_exit.valid()) {
        deferred_exit.wait();
        deferred_exit = {};
    }
    if (engine_running)
        return 0;
    stop_flag = false;
    modules = with;
    uv_os_setenv("UV_THREADPOOL_SIZE", "32");
    if (uv_thread_create(&engine_thread_handle, engine_thread, nullptr) != 0)
        return -1;
    init_semaphore.wait();
    uv_async_send(start_wakeup);
    init_semaphore.wait();
    engine_running = true;
    return 0;
}

int engine_exit()
{
    std::unique_lock lock(lifecycle_mutex, std::defer_lock);
    // A failed lock: an exit is under way already.
    if (!lock_lifecycle(lock) || !engine_running)
        return 0;
    engine_running = false;
    stop_flag = true;
    if (events_in_host_callback()) {
        // The delivery running this very callback must end first: finish on
        // another thread once the callback has returned.
        deferred_exit = std::async(std::launch::async, finish_exit).share();
        return 0;
    }
    finish_exit();
    return 0;
}

uv_loop_t* engine_loop()
{
    return &loop;
}

bool engine_stopping()
{
    return stop_flag;
}
