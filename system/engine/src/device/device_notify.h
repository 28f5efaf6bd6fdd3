// The queue of port arrivals and removals, drained on the loop thread one at
// a time while no port open or close is in flight.
#pragma once

#include "platform/port_info.h"

// Who handles the items as they are drained (loop thread).
struct NotifyHandlers {
    void (*arrived)(const PortInfo& port) = nullptr;
    void (*removed)(const PortInfo& port) = nullptr;
};

// Loop thread: start (after the first listing) or stop the notifications.
void device_notify_start(const NotifyHandlers& handlers);
void device_notify_stop();
bool device_notify_running();

// Loop thread: a port open or close has begun; nothing more is drained until
// its completion, and that of every other one begun, resumes the queue.
void device_notify_hold();
void device_notify_resume();

// Any thread; nothing happens while the notifications are stopped.
void device_notify_arrival(const PortInfo& port);
void device_notify_removal(const PortInfo& port);
// Loop thread: a removal and then an arrival of the same port.
void device_notify_restart(const PortInfo& port);
