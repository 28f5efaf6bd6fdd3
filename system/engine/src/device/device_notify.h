// The queue of port arrivals and removals, drained on the loop thread one at
// a time while no port open or close is in flight.
#pragma once

#include "platform/port_info.h"

// True from the start of a port open or close until its completion.
extern bool open_close_going;

// Loop thread: start (after the first listing) or stop the notifications.
void notify_thread_control(bool start);
bool notify_running();

// Any thread; nothing happens while the notifications are stopped.
void notify_port_arrival(const PortInfo& port);
void notify_port_removal(const PortInfo& port);
// Loop thread: a removal and then an arrival of the same port.
void notify_port_restart(const PortInfo& port);
void notify_wake();
