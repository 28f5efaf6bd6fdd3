// The download limit a device reports for its image loads.
#pragma once

#include "fastboot/transport.h"

#include <cstdint>

// Download thread: asks the device for "max-download-size"; a link that is
// not USB takes at most 256 KiB. False after the lines that say why, with
// the reason in fastboot_error() (a failed query keeps its own).
bool image_download_limit(Transport& transport, uint64_t& limit);
