/*
 * Packs a connection's percentage into a command queued for the engine loop.
 */
#include "device/device_commands.h"

void device_post_progress(int connection_id, int percent)
{
    auto payload = std::make_unique<DeviceProgress>();
    payload->connection_id = connection_id;
    payload->percent = percent;
    engine_queue_command(ENGINE_CMD_DEVICE_PROGRESS, std::move(payload));
}
