// Payloads of the commands that carry plain values.
#pragma once

#include "core/command_queue.h"

#include <json/json.h>

#include <string>

struct DevicePath : CommandPayload {
    std::string path;
};

struct DeviceProgress : CommandPayload {
    int connection_id = 0;
    int percent = 0;
};

struct JsonPayload : CommandPayload {
    Json::Value document;
};
