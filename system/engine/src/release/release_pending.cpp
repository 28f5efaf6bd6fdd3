// Placeholder until the release generator is built: every job is answered
// with its event and an error.
#include "release/release_jobs.h"

#include "core/events.h"

#include <cstdio>

namespace {

int event_of(int command)
{
    switch (command) {
    case ENGINE_CMD_RELEASE_LIST_PRODUCTS: return OVRIX_EVENT_RELEASE_LIST_PRODUCTS;
    case ENGINE_CMD_RELEASE_GENERATE: return OVRIX_EVENT_RELEASE_GENERATE;
    case ENGINE_CMD_RELEASE_KEYGEN: return OVRIX_EVENT_RELEASE_KEYGEN;
    case ENGINE_CMD_RELEASE_SIGN: return OVRIX_EVENT_RELEASE_SIGN;
    default: return OVRIX_EVENT_RELEASE_LIST_IMAGES;
    }
}

}  // namespace

void release_job_start(int command, std::unique_ptr<ReleaseJob>)
{
    printf("release jobs are not available yet\n");
    Json::Value event;
    event["event"] = event_of(command);
    if (command == ENGINE_CMD_RELEASE_LIST_PRODUCTS)
        event["products"] = Json::Value();
    else
        event["error"] = "release jobs are not available yet";
    engine_post_json(event);
}
