// Placeholder until the link layer and the IPv6 stack are built.
#include "link/link_layer.h"
#include "link/link_session.h"
#include "link/smux.h"

#include "core/engine_loop.h"

#include <chrono>
#include <thread>

// Gives the link layer, its sessions and the smux calls empty bodies: closing reports success,
// every session reads as aborted, reads return no bytes, the transport factory returns null, and
// the stack thread only waits for the stop signal.
void link_layer_init() {}
void link_layer_cleanup() {}
void link_layer_start(bool) {}
void link_layer_stop() {}

void netstack_thread_main(void*)
{
    // Polls the stop flag every 50 ms, so the thread returns within about that long once the
    // engine stops.
    while (!netstack_should_stop())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void link_sessions_init() {}
void link_open(int, const LinkOpenParams&) {}
bool link_close(int) { return true; }
void link_abort(int) {}
void link_clear_enable_once(int) {}
void link_receive(int, const uint8_t*, size_t) {}
int link_is_aborted(int) { return 1; }
void link_set_timeout(int, int) {}
int smux_read(int, void*, size_t) { return 0; }
void smux_write(int, const void*, size_t) {}

#include "download/transport_open.h"

std::unique_ptr<Transport> smux_transport_new(int)
{
    return nullptr;
}
