// The link layer's lifetime on the loop thread.
#pragma once

void link_layer_init();
void link_layer_cleanup();

// The IPv6 stack thread's entry: runs the stack until the engine stops.
void netstack_thread_main(void*);
