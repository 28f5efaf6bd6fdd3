// The fastboot channel of a download thread, as the run's channel describes
// it: the link's typed frames, or fastboot over UDP through the in-process
// stack.
#pragma once

#include "fastboot/transport.h"
#include "link/link_run.h"

#include <memory>

// Download thread: the channel to the run's device, its context's usb_link
// set from the channel; none (with the reason in fastboot_error()) when no
// channel can be opened. A UDP channel waits up to 10 seconds for the device
// to answer.
std::unique_ptr<Transport> transport_open(const LinkRun& run);
