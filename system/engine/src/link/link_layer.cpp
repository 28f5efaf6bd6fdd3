// The link layer's lifetime and the loop's own writes to the devices.
#include "link/link_layer.h"

#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_staging.h"

#include "core/engine_loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

uv_loop_t* loop_of_link;
std::atomic<bool> layer_running{false};

}  // namespace

void link_layer_init(uv_loop_t* loop, const LinkHooks& hooks)
{
    link_set_hooks(hooks);
    loop_of_link = loop;
}

void link_layer_cleanup()
{
    layer_running = false;
    link_sessions_destroy_all();
    link_staging_trim();
}

void link_layer_start(bool dump)
{
    if (dump)
        printf("packet capture is not available: the network interface is not built\n");
    layer_running = true;
}

void link_layer_stop()
{
    layer_running = false;
    link_wake_all_writers();
}

void netstack_thread_main(void*)
{
    while (!engine_stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

uv_loop_t* link_loop()
{
    return loop_of_link;
}

bool link_layer_running()
{
    return layer_running;
}

uint64_t link_now()
{
    return link_hooks().now_ms();
}

void link_send_bytes(LinkSession* session, const uint8_t* bytes, size_t length)
{
    link_hooks().write(session->connection_id, bytes, length);
}

void link_send_frame(LinkSession* session, const uint8_t* payload, size_t length, int type)
{
    std::vector<uint8_t> frame(smux_encoded_bound(length));
    frame.resize(smux_encode(frame.data(), type, payload, length));
    link_send_bytes(session, frame.data(), frame.size());
}

void link_send_token(LinkSession* session, const char token[4])
{
    const uint8_t bytes[5] = {static_cast<uint8_t>(token[0]), static_cast<uint8_t>(token[1]),
                              static_cast<uint8_t>(token[2]), static_cast<uint8_t>(token[3]),
                              SMUX_FLAG};
    link_send_bytes(session, bytes, sizeof bytes);
}
