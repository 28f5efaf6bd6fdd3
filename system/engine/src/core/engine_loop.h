// The engine's loop thread: start-up and shut-down.
//
// Failing, in the core: a function that can fail returns false (-1 where the
// host reads the result, null for the path helpers), with errno or a
// std::string& error when the caller words the message, else after its own
// line on stderr. Nothing thrown leaves a loop callback.
// Owning: descriptors and streams are UniqueFd and UniqueFile
// (core/unique_fd.h), sparse images SparseFile (core/sparse_file.h), libuv
// mutexes and semaphores UvMutex and UvSemaphore (core/uv_lock.h), crypto
// objects the CryptoPtr types (core/crypto_ptr.h). A libuv handle is closed
// by the module that made it, before the loop ends.
#pragma once

#include "core/command_queue.h"

#include <uv.h>

// What the layers above the core run on the loop thread: `start` right after
// the loop starts, `run_command` for each queued command. The way out:
// `wind_down` once the exit has come, then the loop runs on until `wound_down`
// holds (looked at every 10 ms; nothing in flight is left), then `stop`
// releases what is left right before the loop ends. Any of them may be null.
struct EngineModules {
    void (*start)(uv_loop_t* loop) = nullptr;
    void (*wind_down)() = nullptr;
    bool (*wound_down)() = nullptr;
    void (*stop)() = nullptr;
    EngineCommandHandler run_command = nullptr;
};

// Host thread. init returns 0 once the loop runs with `modules` (again 0,
// with the modules it runs with, when it already runs; -1 when a thread could
// not be made, or when it is called from the host callback while an exit
// waits for that callback to return); exit returns once the loop has ended
// (at once when called from the host callback: the loop then ends after it).
int engine_init(const EngineModules& modules);
int engine_exit();

// The loop while the engine runs (for handles made on the loop thread).
uv_loop_t* engine_loop();

// The stop flag: set by engine_exit, cleared by engine_init.
bool engine_stopping();

// A close callback that frees a handle allocated with new of type T.
template <typename T>
void close_and_delete(T* handle)
{
    uv_close(reinterpret_cast<uv_handle_t*>(handle),
             [](uv_handle_t* h) { delete reinterpret_cast<T*>(h); });
}
