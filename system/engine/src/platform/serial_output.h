// The output side of one open port, shared by the loop and a writing thread:
// one of them writes at a time, and the loop never waits for the other. A
// thread's write sleeps in the kernel while the port is full when its write
// can be cut short (write_interrupt.h), and waits for room in poll otherwise.
#pragma once

#include "core/port_writer.h"
#include "core/unique_fd.h"

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <pthread.h>

class SerialOutput final : public PortWriter {
public:
    // `blocking`: a thread's writes may sleep in the kernel.
    SerialOutput(UniqueFd fd, bool blocking);
    ~SerialOutput() override = default;
    SerialOutput(const SerialOutput&) = delete;
    SerialOutput& operator=(const SerialOutput&) = delete;

    int fd() const { return fd_.get(); }

    PortWriteEnd write(const uint8_t* bytes, size_t length, PortWaits& waits) override;
    void wake() override;

    // Loop thread. False while a thread writes: the loop's write waits, and
    // `release` is sent once the thread has finished.
    bool begin_loop_write();
    void end_loop_write();
    // Loop thread: the wake-up sent when a waiting loop write may go on
    // (null: none, the port is going).
    void set_release(uv_async_t* release);

    // Any thread but a writer: ends every write, waits until no thread writes
    // and hands the descriptor over.
    UniqueFd shut();

private:
    bool claim(PortWaits& waits);
    void finish_thread_write();
    PortWriteEnd write_blocking(const uint8_t* bytes, size_t length, PortWaits& waits);
    PortWriteEnd write_sleeping(const uint8_t* bytes, size_t length, PortWaits& waits, int& error);
    PortWriteEnd write_polled(const uint8_t* bytes, size_t length, PortWaits& waits);
    void set_interruptible(bool interruptible);
    PortWriteEnd wait_for_room(PortWaits& waits, bool& waited);

    UniqueFd fd_;
    UniqueFd wake_fd_;
    const bool blocking_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t wakes_ = 0;
    bool loop_writing_ = false;
    bool thread_writing_ = false;
    bool loop_waits_ = false;
    bool interruptible_ = false;  // the writer sleeps in a write that wake() cuts short
    pthread_t writer_{};
    uv_async_t* release_ = nullptr;
};
