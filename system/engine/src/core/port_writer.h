// A thread's own writes to a port whose other writes the loop makes: each
// download thread writes its data this way, on its own port, so that the
// bytes of many devices do not all pass through the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What a writing thread is asked while the port takes no more.
class PortWaits {
public:
    // True when the write is to end now; the rest of its bytes are dropped.
    virtual bool stopped() = 0;
    // The port takes no more for now (true), or took more again (false).
    virtual void waiting(bool waiting) = 0;

protected:
    ~PortWaits() = default;
};

enum class PortWriteEnd { DONE, STOPPED, FAILED };

class PortWriter {
public:
    virtual ~PortWriter() = default;
    // Writes all bytes from the calling thread (never the loop's). Waits for
    // room, and for a write of the loop in progress, on the port itself and
    // on wake(); a timer at most asks `stopped` again. FAILED after the line
    // that says why, or when the port closes.
    virtual PortWriteEnd write(const uint8_t* bytes, size_t length, PortWaits& waits) = 0;
    // Any thread: a waiting write asks `stopped` again.
    virtual void wake() = 0;
};
