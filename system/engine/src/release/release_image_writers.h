// The writers of generated images (io "out"), one per format. Each fills
// `fd`, a new empty temporary file, from its entry and the working
// configuration, and returns false after its own message; the image step then
// prints the kind's failure line and closes the file.
#pragma once

#include "release/release_config.h"

#include <json/json.h>

using ReleaseImageWriter = bool (*)(const Json::Value& entry, ReleaseConfig& config, int fd, int depth);

// Partition tables of the flat partition list: "BTPA" (aptb) and "BTPB" (bptb).
bool release_write_aptb_image(const Json::Value& entry, ReleaseConfig& config, int fd, int depth);
bool release_write_bptb_image(const Json::Value& entry, ReleaseConfig& config, int fd, int depth);
