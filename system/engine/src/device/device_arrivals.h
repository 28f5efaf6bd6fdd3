// Port arrivals and removals, as the notification queue hands them over
// (loop thread).
#pragma once

#include "platform/port_info.h"

void device_arrived(const PortInfo& port);
void device_removed(const PortInfo& port);
