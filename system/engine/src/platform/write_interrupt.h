// Cutting a thread's blocking write to a port short. A signal of the engine's
// own, handled without restart, ends the write with the bytes taken so far
// (or EINTR). While a thread writes, a tick of its own sends the signal now
// and then, so that a wake sent just before the write began is not lost, and
// so that the writer learns when the port has taken nothing for a while.
#pragma once

#include <pthread.h>

constexpr int WRITE_TICK_MS = 50;

// Installs the handler once; false when the host handles the signal itself
// (writes then wait for room in poll).
bool write_interrupt_available();

// Any thread: cuts the given thread's write in progress short.
void write_interrupt(pthread_t thread);

// The calling thread's ticks, from its making until disarm() or its end.
class WriteTicks {
public:
    WriteTicks();
    ~WriteTicks();
    WriteTicks(const WriteTicks&) = delete;
    WriteTicks& operator=(const WriteTicks&) = delete;

    // False when the thread has no ticks: it must not block.
    bool armed() const { return armed_; }
    // Ends the ticks; once it returns, every signal sent has been taken.
    void disarm();

private:
    bool armed_ = false;
};
