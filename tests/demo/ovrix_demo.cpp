// The demo host: loads libovrix.so as the station does and prints every
// event it is sent.
#include "support/ovrix_host.h"

#include <cstdio>
#include <string>

namespace {

void print_event(const HostEvent& e)
{
    int code = e.json["event"].asInt();
    if (code == OVRIX_EVENT_SYSTEM_LOG)
        printf("log   %s", e.json["message"].asCString());
    else
        printf("event %d %s", code, e.text.c_str());
    fflush(stdout);
}

}  // namespace

int main()
{
    const OvrixApi& api = ovrix_api();
    EventLog log;
    log.on_event = print_event;
    if (api.engine_init() != 0) {
        fprintf(stderr, "engine start failed\n");
        return 1;
    }
    api.engine_register_cb(EventLog::callback, 0);
    api.download_get_trainings();
    api.release_list_products("{\"path\": \"\"}");
    log.wait_for_event(OVRIX_EVENT_RELEASE_LIST_PRODUCTS);
    api.engine_exit();
    return 0;
}
