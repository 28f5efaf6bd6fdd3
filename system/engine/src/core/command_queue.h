// The road from the exports to the loop thread.
#pragma once

#include <uv.h>

#include <memory>

enum EngineCommandType : int {
    ENGINE_CMD_DOWNLOAD_INIT = 0,
    ENGINE_CMD_DOWNLOAD_START = 1,
    ENGINE_CMD_DOWNLOAD_STOP = 2,
    ENGINE_CMD_ENABLE_DEVICE = 3,
    ENGINE_CMD_CONFIG_TRAININGS = 5,
    ENGINE_CMD_GET_TRAININGS = 6,
    ENGINE_CMD_PRODMODE_START = 7,
    ENGINE_CMD_PRODMODE_STOP = 8,
    ENGINE_CMD_RELEASE_LIST_PRODUCTS = 9,
    ENGINE_CMD_RELEASE_GENERATE = 10,
    ENGINE_CMD_RELEASE_KEYGEN = 11,
    ENGINE_CMD_RELEASE_SIGN = 12,
    ENGINE_CMD_RELEASE_LIST_IMAGES = 13,
};

// Base of every heap payload; the handler that receives it owns it.
struct CommandPayload {
    virtual ~CommandPayload() = default;
};

struct EngineCommand {
    int type;
    std::unique_ptr<CommandPayload> payload;
};

// Runs one command on the loop thread.
using EngineCommandHandler = void (*)(EngineCommand command);

// Loop thread, at loop start and end. Without a handler commands are dropped.
void engine_command_queue_init(uv_loop_t* loop, EngineCommandHandler handler);
void engine_command_queue_close();

// Any thread. Returns false (and frees the payload) when the loop is not
// running, or the exit has begun.
bool engine_queue_command(int type, std::unique_ptr<CommandPayload> payload = nullptr);
