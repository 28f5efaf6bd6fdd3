/*
 * Watches udev for tty devices coming and going on a thread of its own, and passes each change to
 * one handler. A single file-level Watcher holds the udev context, the monitor, an eventfd that
 * wakes the thread, and the handler. port_watch_prepare builds them, port_watch_start launches the
 * thread, and port_watch_stop signals the eventfd, joins the thread and releases everything. An
 * added port reaches the handler only if the port cache takes it; a removed port reaches it only
 * if the cache held it.
 */
#include "platform/serial_ports.h"
#include "platform/udev_ports.h"

#include "core/unique_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct Watcher {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    UniqueFd stop_fd;
    PortEventHandler handler = nullptr;
    uv_thread_t thread{};
    bool thread_running = false;
};

Watcher watcher;

void handle_event(udev_device* device)
{
    const char* action = udev_device_get_action(device);
    const char* syspath = udev_device_get_syspath(device);
    if (!action || !syspath)
        return;
    if (strcmp(action, "add") == 0) {
        std::optional<PortInfo> port = port_info_of(device);
        if (port && port_cache_add(syspath, *port))
            watcher.handler(false, *port);
    } else if (strcmp(action, "remove") == 0) {
        PortInfo port;
        if (port_cache_take(syspath, port))
            watcher.handler(true, port);
    }
}

void watch_thread(void*)
{
    pollfd fds[2] = {{udev_monitor_get_fd(watcher.monitor), POLLIN, 0},
                     {watcher.stop_fd.get(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            printf("device notification wait failed: %s\n", strerror(errno));
            return;
        }
        // The stop eventfd is checked before device events, so a stop ends the thread even with
        // events still pending.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        udev_device* device = udev_monitor_receive_device(watcher.monitor);
        if (!device)
            continue;
        // An exception from the cache or the handler is logged and the device is still
        // unreferenced, so the thread keeps running.
        try {
            handle_event(device);
        } catch (const std::exception& e) {
            printf("device notification dropped: %s\n", e.what());
        }
        udev_device_unref(device);
    }
}

void release_watcher()
{
    if (watcher.monitor)
        udev_monitor_unref(watcher.monitor);
    if (watcher.context)
        udev_unref(watcher.context);
    // Resetting to a fresh Watcher clears the handler and the thread flag, so prepare and start
    // may run again.
    watcher = Watcher{};
}

}  // namespace

bool port_watch_prepare()
{
    // Already prepared: the monitor is made only once until it is released.
    if (watcher.monitor)
        return true;
    watcher.context = udev_new();
    if (watcher.context)
        watcher.monitor = udev_monitor_new_from_netlink(watcher.context, "udev");
    watcher.stop_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watcher.monitor || !watcher.stop_fd.valid() ||
        udev_monitor_filter_add_match_subsystem_devtype(watcher.monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(watcher.monitor) < 0) {
        printf("Failed to create ovrix device monitor\n");
        release_watcher();
        return false;
    }
    return true;
}

bool port_watch_start(PortEventHandler handler)
{
    if (watcher.thread_running)
        return true;
    if (!watcher.monitor && !port_watch_prepare())
        return false;
    // The handler is set before the thread starts, so the thread never reads it empty.
    watcher.handler = handler;
    if (uv_thread_create(&watcher.thread, watch_thread, nullptr) != 0) {
        printf("Failed to start ovrix device monitor thread\n");
        return false;
    }
    watcher.thread_running = true;
    return true;
}

void port_watch_stop()
{
    if (watcher.thread_running) {
        uint64_t one = 1;
        if (write(watcher.stop_fd.get(), &one, sizeof one) < 0)
            printf("device monitor stop failed: %s\n", strerror(errno));
        uv_thread_join(&watcher.thread);
    }
    release_watcher();
}
