// The download thread's side of the typed-frame channel. The session is the
// run's own (link_run.h): no lookup, no lock of the session list.
#pragma once

#include <cstddef>

struct LinkSession;

// Download thread: blocks until the device's next fastboot packet (or a chain
// of data packets) has arrived; copies at most `length` bytes; 0 when the
// link is gone.
int smux_read(LinkSession* session, void* buffer, size_t length);
// Download thread: frames the bytes (a command, or data of the announced
// phase) and writes them to the device's port on the calling thread; waits
// while the port takes no more, until it does, the device replies, or the
// link ends.
void smux_write(LinkSession* session, const void* bytes, size_t length);
