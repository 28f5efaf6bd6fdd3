// The link layer's lifetime on the loop thread.
#pragma once

#include "link/link_hooks.h"

#include <uv.h>

// Loop thread: the layer's handles live on `loop`; `hooks` is what it asks of
// the layers above.
void link_layer_init(uv_loop_t* loop, const LinkHooks& hooks);
void link_layer_cleanup();

// Loop thread: a download session's start and end (and production mode's
// start), the running flag and the capture file.
void link_layer_start(bool dump);
void link_layer_stop();

// The stack thread's entry: runs the IPv6 stack until the engine stops.
void netstack_thread_main(void*);
