// Payloads of the commands that carry plain values.
#pragma once

#include "core/command_queue.h"

#include <json/json.h>

#include <string>

struct DevicePath : CommandPayload {
    std::string path;
};

struct JsonPayload : CommandPayload {
    Json::Value document;
};
