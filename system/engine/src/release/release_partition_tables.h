// The partition table images of the flat partition list: "BTPA" (aptb, fixed
// size, 32-bit fields) and "BTPB" (bptb, one 88-byte entry per partition,
// 64-bit fields). Each writes at the image step's descriptor and returns 0,
// or -1 after its message (the image step then prints the image's failure).
#pragma once

#include "release/release_config.h"

#include <json/json.h>

int release_write_aptb_image(const Json::Value& entry, ReleaseConfig& config, int fd, int depth);
int release_write_bptb_image(const Json::Value& entry, ReleaseConfig& config, int fd, int depth);
