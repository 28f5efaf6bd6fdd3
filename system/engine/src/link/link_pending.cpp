// Placeholder until the link layer and the IPv6 stack are built.
#include "link/link_layer.h"

#include "core/engine_loop.h"

#include <chrono>
#include <thread>

void link_layer_init()
{
}

void link_layer_cleanup()
{
}

void netstack_thread_main(void*)
{
    while (!netstack_should_stop())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
