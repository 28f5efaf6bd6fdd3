// Entry names of a release package.
#pragma once

#include <json/json.h>

#include <string>

constexpr const char* DOWNLOAD_JSON_ENTRY = "download.json";
constexpr const char* PARTITION_BIN_ENTRY = "partition.bin";
constexpr const char* FOTA_JSON_ENTRY = "fota.json";
constexpr const char* FIRMWARE_BIN_ENTRY = "firmware.bin";

// The entry that holds a command's image: `version-bootrom` "/" `image` when
// the command has a non-empty `version-bootrom` text (a number stands for its
// decimal text), else `image` alone. Loading and execution both name it so.
std::string package_image_entry_name(const Json::Value& command);
