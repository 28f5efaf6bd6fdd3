// Listing and watching the machine's serial ports.
#pragma once

#include "platform/port_info.h"

#include <vector>

// Loop thread: lists the ports on the thread pool and hands the list to
// `done` on the loop thread. Returns false when the work could not be queued.
using PortListDone = void (*)(std::vector<PortInfo>& ports);
bool serial_list(PortListDone done);

// Hot-plug reports, delivered on the watcher's own thread.
using PortEventHandler = void (*)(bool removed, const PortInfo& port);

// Loop thread. Prepare starts receiving before the listing, so that no
// arrival between the two is lost; start runs the watcher thread; stop joins it.
bool port_watch_prepare();
bool port_watch_start(PortEventHandler handler);
void port_watch_stop();
