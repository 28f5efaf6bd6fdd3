#include "engine_modules.h"

#include "core/dependency_logs.h"
#include "core/log_capture.h"
#include "device/device_commands.h"
#include "device/device_manager.h"
#include "download/download_thread.h"
#include "download/image_cache.h"
#include "download/package.h"
#include "download/session.h"
#include "link/link_layer.h"
#include "link/link_session.h"

#include <cstdio>

namespace {

uv_thread_t netstack_thread;

// A link line of a device goes out as that device's own output.
void device_link_log(int connection_id, const std::string& line)
{
    DeviceTagScope tag(connection_id);
    fputs(line.c_str(), stdout);
}

uint64_t monotonic_ms()
{
    return uv_hrtime() / 1000000;
}

LinkHooks link_hooks_of_engine()
{
    return LinkHooks{
        .describe = device_describe,
        .log = device_link_log,
        .download_main = download_thread_main,
        .now_ms = monotonic_ms,
    };
}

void engine_modules_start(uv_loop_t* loop)
{
    log_route_dependencies();
    package_set_release_hook(image_cache_clear);
    log_set_device_lookup(device_describe);
    link_layer_init(loop, link_hooks_of_engine());
    uv_thread_create(&netstack_thread, netstack_thread_main, nullptr);
}

// The way out takes the devices down as a stop does: every download thread
// (with its load ahead) is told, ends and is joined, every port closes as an
// unplugged one does, and the pool's session job ends. Only then is anything
// released.
void engine_modules_wind_down()
{
    download_session_wind_down();
    device_manager_wind_down();
}

bool engine_modules_wound_down()
{
    return download_session_wound_down() && device_manager_wound_down() && link_sessions_gone();
}

void engine_modules_stop()
{
    device_manager_shutdown();
    download_session_cleanup();
    uv_thread_join(&netstack_thread);
    link_layer_cleanup();
}

}  // namespace

EngineModules engine_modules()
{
    return EngineModules{
        .start = engine_modules_start,
        .wind_down = engine_modules_wind_down,
        .wound_down = engine_modules_wound_down,
        .stop = engine_modules_stop,
        .run_command = engine_run_command,
    };
}
