// An engine library for the station in front of the real engine
// ($OVRIX_LIBRARY): it passes every call on and counts the download inits and
// starts it was given (engine_shim_calls). Built with
// SHIM_REFUSE_FIRST_PACKAGE, it refuses the first release package instead of
// passing it on, as an engine that cannot take a document does.
#include "real_engine.h"

#include <ovrix.h>

#include <atomic>
#include <cstring>

const char* const SHIM_NAME = "engine shim";

namespace {

std::atomic<int> inits{0};
std::atomic<int> starts{0};
#ifdef SHIM_REFUSE_FIRST_PACKAGE
std::atomic<bool> refused{false};
#endif

}  // namespace

SHIM_EXPORT int ovrix_engine_init(void)
{
    return real<int (*)()>("ovrix_engine_init")();
}

SHIM_EXPORT int ovrix_engine_exit(void)
{
    return real<int (*)()>("ovrix_engine_exit")();
}

SHIM_EXPORT int ovrix_engine_register_cb(ovrix_engine_cb cb, int user)
{
    return real<int (*)(ovrix_engine_cb, int)>("ovrix_engine_register_cb")(cb, user);
}

SHIM_EXPORT void ovrix_engine_unregister_cb(void)
{
    real<void (*)()>("ovrix_engine_unregister_cb")();
}

// How often "ovrix_download_init" or "ovrix_download_start" was called.
SHIM_EXPORT int engine_shim_calls(const char* name)
{
    if (strcmp(name, "ovrix_download_init") == 0)
        return inits.load();
    return strcmp(name, "ovrix_download_start") == 0 ? starts.load() : -1;
}

SHIM_EXPORT int ovrix_download_init(const char* json)
{
    ++inits;
#ifdef SHIM_REFUSE_FIRST_PACKAGE
    if (!refused.exchange(true))
        return -1;
#endif
    return real<int (*)(const char*)>("ovrix_download_init")(json);
}

SHIM_EXPORT int ovrix_download_start(const char* json)
{
    ++starts;
    return real<int (*)(const char*)>("ovrix_download_start")(json);
}

SHIM_EXPORT int ovrix_download_stop(void)
{
    return real<int (*)()>("ovrix_download_stop")();
}

SHIM_EXPORT int ovrix_download_enable_device(const char* json)
{
    return real<int (*)(const char*)>("ovrix_download_enable_device")(json);
}
