// The download thread's side of the typed-frame channel.
#pragma once

#include <cstddef>

// Blocks until the device's next fastboot packet (or a chain of data packets)
// has arrived; copies at most `length` bytes; 0 when the link is gone.
int smux_read(int connection_id, void* buffer, size_t length);
// Frames the bytes (a command, or data of the announced phase) and writes
// them to the device's port on the calling thread; waits while the port takes
// no more, until it does, the device replies, or the link ends.
void smux_write(int connection_id, const void* bytes, size_t length);
