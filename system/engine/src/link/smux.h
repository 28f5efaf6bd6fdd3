// The download thread's side of the typed-frame channel.
#pragma once

#include <cstddef>

// Blocks until the device's next fastboot packet (or a chain of data packets)
// has arrived; copies at most `length` bytes; 0 when the link is gone.
int smux_read(int connection_id, void* buffer, size_t length);
// Queues the bytes for the link's sender and returns at once.
void smux_write(int connection_id, const void* bytes, size_t length);
