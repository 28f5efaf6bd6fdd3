#include "link/link_hooks.h"

#include "core/log_capture.h"
#include "device/device_commands.h"
#include "device/device_link.h"
#include "download/download_thread.h"

#include <uv.h>

#include <cstdarg>
#include <cstdio>

namespace {

void default_log(int connection_id, const std::string& line)
{
    DeviceTagScope tag(connection_id);
    fputs(line.c_str(), stdout);
}

uint64_t monotonic_ms()
{
    return uv_hrtime() / 1000000;
}

LinkHooks current_hooks = link_default_hooks();

}  // namespace

LinkHooks link_default_hooks()
{
    return LinkHooks{device_write,    device_disconnect,    device_set_status,
                     device_clear_triggered, device_emulate_restart, post_device_progress,
                     device_describe, default_log,          download_thread_main,
                     monotonic_ms};
}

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
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    current_hooks.log(connection_id, line);
}

std::string link_device_path(int connection_id)
{
    std::string path;
    std::string location;
    current_hooks.describe(connection_id, path, location);
    return path;
}
