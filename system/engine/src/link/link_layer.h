// The link layer's lifetime on the loop thread.
#pragma once

#include <uv.h>

void link_layer_init();
void link_layer_cleanup();
// link_layer_init on a loop of the caller's (a test harness's).
void link_layer_init_on(uv_loop_t* loop);

// A download session's start and end: the running flag and the capture file.
void link_layer_start(bool dump);
void link_layer_stop();

// The IPv6 stack thread's entry: runs the stack until the engine stops.
void netstack_thread_main(void*);
