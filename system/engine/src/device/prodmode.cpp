/*
 * Starts the production-mode engine with fixed settings (115200 baud, USB only with auto enable,
 * no enable-once or AT fallback). It starts the link layer without capture before the device
 * manager, and posts start and stop events as JSON. The stop event comes from the listener handed
 * to the manager, not from device_prodmode_stop itself.
 */
#include "device/device_commands.h"
#include "device/device_manager.h"

#include "core/events.h"
#include "link/link_layer.h"

#include <json/json.h>

#include <cstdio>

namespace {

void prodmode_closed()
{
    printf("ovrix production mode engine stopped successfully.\n");
    Json::Value event;
    event["event"] = OVRIX_EVENT_PRODMODE_STOP;
    engine_post_json(event);
}

}  // namespace

void device_prodmode_start()
{
    EngineSettings settings;
    settings.baud_rate = 115200;
    settings.usb_only = true;
    settings.usb_auto_enable = true;
    settings.enable_once = false;
    settings.at_fallback = false;
    settings.mode = ENGINE_MODE_PRODUCTION;
    // The devices' runs talk over their links; no capture is made.
    link_layer_start(false);
    device_manager_start(settings, DeviceListener{prodmode_closed});
    printf("ovrix production mode engine started successfully.\n");
    Json::Value event;
    event["event"] = OVRIX_EVENT_PRODMODE_START;
    engine_post_json(event);
}

void device_prodmode_stop()
{
    device_manager_stop();
}
