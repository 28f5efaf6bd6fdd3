// The engine's command table.
#include "engine_modules.h"

#include "command_payloads.h"
#include "core/json_args.h"
#include "device/device_commands.h"
#include "download/session.h"
#include "release/jobs/jobs.h"

#include <cstdio>
#include <exception>

namespace {

// Takes ownership of the command's payload and casts it without any check, so each command type
// must carry the payload type its case expects. The payload is freed when the returned pointer
// goes away.
template <typename T>
std::unique_ptr<T> payload_as(EngineCommand& command)
{
    return std::unique_ptr<T>(static_cast<T*>(command.payload.release()));
}

void apply_trainings(const Json::Value& trainings)
{
    // A document that is not an array changes no training at all.
    if (!trainings.isArray()) {
        printf("trainings are not an array, ignored\n");
        return;
    }
    for (const Json::Value& element : trainings) {
        MemberReader member(element);
        std::string location = member.text("locationInfo");
        int order = member.int32("order");
        // Each bad element is skipped on its own, and the elements around it are still applied.
        if (!element.isObject() || !member.ok()) {
            printf("training entry ignored: not an object of locationInfo and order\n");
            continue;
        }
        device_training_set(location, order);
    }
}

// Unknown command types do nothing. The release commands share one handler, which receives the
// type.
void run_command(EngineCommand& command)
{
    switch (command.type) {
    case ENGINE_CMD_DOWNLOAD_INIT:
        download_init_command(payload_as<DownloadInitArgs>(command));
        break;
    case ENGINE_CMD_DOWNLOAD_START:
        download_start_command(payload_as<DownloadOptions>(command));
        break;
    case ENGINE_CMD_DOWNLOAD_STOP:
        download_stop_command();
        break;
    case ENGINE_CMD_ENABLE_DEVICE:
        device_enable(payload_as<DevicePath>(command)->path);
        break;
    case ENGINE_CMD_CONFIG_TRAININGS:
        apply_trainings(payload_as<JsonPayload>(command)->document);
        break;
    case ENGINE_CMD_GET_TRAININGS:
        device_training_send();
        break;
    case ENGINE_CMD_PRODMODE_START:
        device_prodmode_start();
        break;
    case ENGINE_CMD_PRODMODE_STOP:
        device_prodmode_stop();
        break;
    case ENGINE_CMD_RELEASE_LIST_PRODUCTS:
    case ENGINE_CMD_RELEASE_GENERATE:
    case ENGINE_CMD_RELEASE_KEYGEN:
    case ENGINE_CMD_RELEASE_SIGN:
    case ENGINE_CMD_RELEASE_LIST_IMAGES:
        release_job_start(command.type, payload_as<ReleaseJob>(command));
        break;
    default:
        break;
    }
}

}  // namespace

void engine_run_command(EngineCommand command)
{
    // Only a std::exception is caught. It is printed with the command's type, so one failing
    // command does not end the loop thread.
    try {
        run_command(command);
    } catch (const std::exception& e) {
        printf("command %d failed: %s\n", command.type, e.what());
    }
}
