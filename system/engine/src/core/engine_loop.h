// The engine's loop thread: start-up and shut-down.
#pragma once

#include <uv.h>

// Host thread. init returns 0 once the loop runs (again 0 when it already
// runs; -1 when a thread could not be made); exit returns once it has ended.
int engine_init();
int engine_exit();

// The loop while the engine runs (for handles made on the loop thread).
uv_loop_t* engine_loop();

// The stop flag: set by engine_exit, cleared by engine_init.
bool engine_stopping();
bool netstack_should_stop();

// A close callback that frees a handle allocated with new of type T.
template <typename T>
void close_and_delete(T* handle)
{
    uv_close(reinterpret_cast<uv_handle_t*>(handle),
             [](uv_handle_t* h) { delete reinterpret_cast<T*>(h); });
}

// Provided by the engine's wiring: what runs on the loop thread right after
// the loop starts, and right before it stops.
void engine_modules_start(uv_loop_t* loop);
void engine_modules_stop();
