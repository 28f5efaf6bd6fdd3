/*
 * Lists the machine's serial ports off the loop thread. serial_list allocates a ListRequest and
 * queues it. serial_list_work runs on the thread pool, empties the port cache and fills the
 * request's list from udev's tty devices. serial_list_done runs back on the loop, hands the list
 * to the callback unless the engine is stopping, and frees the request, which lives from queueing
 * until then.
 */
#include "platform/serial_ports.h"
#include "platform/udev_ports.h"

#include "core/engine_loop.h"

#include <cstdio>

namespace {

struct ListRequest {
    uv_work_t request{};
    PortListDone done = nullptr;
    std::vector<PortInfo> ports;
};

void list_tty_ports(std::vector<PortInfo>& ports)
{
    udev* context = udev_new();
    if (!context) {
        printf("serial port listing failed: no udev context\n");
        return;
    }
    udev_enumerate* enumerate = udev_enumerate_new(context);
    udev_enumerate_add_match_subsystem(enumerate, "tty");
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        const char* syspath = udev_list_entry_get_name(entry);
        udev_device* tty = udev_device_new_from_syspath(context, syspath);
        if (!tty)
            continue;
        std::optional<PortInfo> port = port_info_of(tty);
        // A port is listed only when port_info_of accepts it and its syspath was not cached yet,
        // so each device appears once; the cache was emptied at the start of this work.
        if (port && port_cache_add(syspath, *port))
            ports.push_back(*port);
        udev_device_unref(tty);
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
}

void serial_list_work(uv_work_t* request)
{
    auto* list = static_cast<ListRequest*>(request->data);
    port_cache_clear();
    // An exception ends the listing early, but the ports found so far still reach
    // serial_list_done.
    try {
        list_tty_ports(list->ports);
    } catch (const std::exception& e) {
        printf("serial port listing failed: %s\n", e.what());
    }
}

void serial_list_done(uv_work_t* request, int)
{
    auto* list = static_cast<ListRequest*>(request->data);
    // While the engine stops, the list is dropped without calling done; the request is freed
    // either way.
    if (!engine_stopping())
        list->done(list->ports);
    delete list;
}

}  // namespace

bool serial_list(PortListDone done)
{
    auto* list = new ListRequest;
    list->done = done;
    list->request.data = list;
    if (uv_queue_work(engine_loop(), &list->request, serial_list_work, serial_list_done) != 0) {
        // No completion runs for work that was not queued, so the request is freed here and the
        // caller learns of it by false.
        delete list;
        return false;
    }
    return true;
}
