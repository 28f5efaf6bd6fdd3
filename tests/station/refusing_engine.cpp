// An engine library for the station that refuses the first release package it
// is given, as an engine that cannot take a document does, and passes every
// other call to the real engine ($OVRIX_LIBRARY).
#include <ovrix.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Set by the first ovrix_download_init; being atomic, two first calls racing on different threads
// cannot both refuse.
std::atomic<bool> refused{false};

// The engine is opened once, on the first lookup; if the open fails the reason is printed and
// engine stays null, so this and every later lookup abort, as does a lookup of an export the
// engine lacks.
void* real_symbol(const char* name)
{
    static void* engine = [] {
        const char* path = getenv("OVRIX_LIBRARY");
        void* module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!module)
            fprintf(stderr, "refusing engine: no engine at $OVRIX_LIBRARY: %s\n", path ? dlerror() : "unset");
        return module;
    }();
    void* symbol = engine ? dlsym(engine, name) : nullptr;
    if (!symbol)
        abort();
    return symbol;
}

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(real_symbol(name));
}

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

SHIM_EXPORT int ovrix_download_init(const char* json)
{
    // exchange returns the old value, so only the first call sees false and returns -1 without
    // reaching the real engine; every later call passes json through.
    if (!refused.exchange(true))
        return -1;
    return real<int (*)(const char*)>("ovrix_download_init")(json);
}

SHIM_EXPORT int ovrix_download_start(const char* json)
{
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
