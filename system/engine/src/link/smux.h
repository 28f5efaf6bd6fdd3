// The download thread's side of the typed-frame channel.
#pragma once

#include <cstddef>

// Blocks until the device's next fastboot packet (or a chain of data packets)
// has arrived; copies at most `length` bytes; 0 when the link is gone.
int smux_read(int connection_id, void* buffer, size_t length);
// Queues the bytes for the link's sender; waits while the device already has
// more than SMUX_SEND_QUEUE_BOUND bytes queued, or more than
// LINK_WRITE_BACKLOG_BOUND written to its port and not yet sent.
void smux_write(int connection_id, const void* bytes, size_t length);

// Bytes of the connection that wait in the send queue.
size_t smux_queued_bytes(int connection_id);

constexpr size_t SMUX_SEND_QUEUE_BOUND = 2 * 1024 * 1024;
constexpr size_t SMUX_SEND_CHUNK = 1024 * 1024;
// One whole write of the largest size may wait while the one before goes out.
constexpr size_t LINK_WRITE_BACKLOG_BOUND = 0x400000;
