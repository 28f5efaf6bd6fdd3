// What the engine shims in front of the real engine share: its exports,
// looked up in the library that $OVRIX_LIBRARY names. A missing engine or
// export ends the process (after a line naming the shim).
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// The shim's own name, for its lines; each shim defines it.
extern const char* const SHIM_NAME;

inline void* real_symbol(const char* name)
{
    static void* engine = [] {
        const char* path = getenv("OVRIX_LIBRARY");
        void* module = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!module)
            fprintf(stderr, "%s: no engine at $OVRIX_LIBRARY: %s\n", SHIM_NAME, path ? dlerror() : "unset");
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
