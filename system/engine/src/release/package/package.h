// The release package: the zip archive the download side loads.
#pragma once

#include "release/config/config.h"

#include <string>

// Writes the package of a generated configuration (its plan, the plan's
// images, the update images and lists) to `path`: into a new file beside it,
// renamed over `path` once complete, so that a failure leaves nothing under
// that name. With `firmware_only` the firmware stream alone would be written.
// False after the message.
bool release_write_target_package(const ReleaseConfig& config, const std::string& path, bool firmware_only);
