// Release jobs: package generation, key generation, signing and listings.
//
// Failing: every job ends with its event; a failed job's event carries
// `error`.
#pragma once

#include "core/command_queue.h"

#include <json/json.h>

#include <memory>

struct ReleaseJob : CommandPayload {
    Json::Value arguments;  // the export's whole document
};

// Loop thread: the handler of ENGINE_CMD_RELEASE_LIST_PRODUCTS .. _LIST_IMAGES.
void release_job_start(int command, std::unique_ptr<ReleaseJob> job);
