/*
 * Holds the installed hooks in one file-level copy and routes the link's log lines and port names
 * through them, so hooks must be set before any log or path call.
 */
#include "link/link_hooks.h"

#include "link/link_internal.h"

#include <cstdarg>
#include <cstdio>

namespace {

LinkHooks current_hooks;

}  // namespace

const LinkHooks& link_hooks()
{
    return current_hooks;
}

void link_set_hooks(const LinkHooks& hooks)
{
    current_hooks = hooks;
}

void link_log(int connection_id, const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts lines longer than 2047 bytes.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    current_hooks.log(connection_id, line);
}

std::string link_device_path(int connection_id)
{
    std::string path;
    std::string location;
    // describe's result is not checked, and the location it gives is dropped.
    current_hooks.describe(connection_id, path, location);
    return path;
}
