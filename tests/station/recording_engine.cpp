// An engine library for the station that passes every call to the real engine
// ($OVRIX_LIBRARY) and writes a line for each of them to the file that
// $RECORDING_ENGINE_LOG names (appended; nothing is written without it): the
// export's name, and for those with a result " -> " and the real engine's
// result, written once the real call has returned. So a test sees what the
// station asked of the engine and in which order, for instance that it
// stopped the engine (ovrix_download_stop, ovrix_engine_unregister_cb,
// ovrix_engine_exit) before it ended.
#include "real_engine.h"

#include <ovrix.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

const char* const SHIM_NAME = "recording engine";

namespace {

// One line, in one write, so that lines of two threads never mix.
void record(const char* name, const int* result = nullptr)
{
    const char* path = getenv("RECORDING_ENGINE_LOG");
    if (!path || !*path)
        return;
    std::string line = name;
    if (result)
        line += " -> " + std::to_string(*result);
    line += '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t written = write(fd, line.data(), line.size());
    close(fd);
}

template <typename... Args>
int recorded(const char* name, Args... args)
{
    int result = real<int (*)(Args...)>(name)(args...);
    record(name, &result);
    return result;
}

}  // namespace

SHIM_EXPORT int ovrix_engine_init(void)
{
    return recorded("ovrix_engine_init");
}

SHIM_EXPORT int ovrix_engine_exit(void)
{
    return recorded("ovrix_engine_exit");
}

SHIM_EXPORT int ovrix_engine_register_cb(ovrix_engine_cb cb, int user)
{
    return recorded("ovrix_engine_register_cb", cb, user);
}

SHIM_EXPORT void ovrix_engine_unregister_cb(void)
{
    real<void (*)()>("ovrix_engine_unregister_cb")();
    record("ovrix_engine_unregister_cb");
}

SHIM_EXPORT int ovrix_download_init(const char* json)
{
    return recorded("ovrix_download_init", json);
}

SHIM_EXPORT int ovrix_download_start(const char* json)
{
    return recorded("ovrix_download_start", json);
}

SHIM_EXPORT int ovrix_download_stop(void)
{
    return recorded("ovrix_download_stop");
}

SHIM_EXPORT int ovrix_download_enable_device(const char* json)
{
    return recorded("ovrix_download_enable_device", json);
}
