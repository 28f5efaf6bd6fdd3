#include "platform/serial_output.h"

#include "platform/serial_io.h"
#include "platform/write_interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A wake that cannot be missed needs no timer; this only bounds the wait of
// a writer whose stop condition changed without one.
constexpr int SAFETY_WAIT_MS = 1000;

// Tells `waits` of each change between waiting for room and moving on.
void set_waiting(PortWaits& waits, bool& waited, bool now)
{
    if (waited != now)
        waits.waiting(now);
    waited = now;
}

}  // namespace

SerialOutput::SerialOutput(UniqueFd fd, bool blocking)
    : fd_(std::move(fd)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), blocking_(blocking)
{
}

void SerialOutput::wake()
{
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
        if (interruptible_)
            write_interrupt(writer_);
    }
    changed_.notify_all();
    uint64_t one = 1;
    if (wake_fd_.valid() && ::write(wake_fd_.get(), &one, sizeof one) < 0 && errno != EAGAIN)
        printf("%s\n", serial_error_text("Waking a port writer", errno).c_str());
}

bool SerialOutput::begin_loop_write()
{
    std::lock_guard lock(mutex_);
    if (thread_writing_) {
        loop_waits_ = true;
        return false;
    }
    loop_writing_ = true;
    return true;
}

void SerialOutput::end_loop_write()
{
    {
        std::lock_guard lock(mutex_);
        loop_writing_ = false;
    }
    changed_.notify_all();
}

void SerialOutput::set_release(uv_async_t* release)
{
    std::lock_guard lock(mutex_);
    release_ = release;
}

UniqueFd SerialOutput::shut()
{
    closed_ = true;
    wake();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !thread_writing_; });
    return std::move(fd_);
}

// Waits until the loop's write in progress has ended; false when the write
// is not to be made.
bool SerialOutput::claim(PortWaits& waits)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_)
            return false;
        if (!loop_writing_) {
            thread_writing_ = true;
            return true;
        }
        uint64_t seen = wakes_;
        lock.unlock();
        bool stopped = waits.stopped();
        lock.lock();
        if (stopped)
            return false;
        changed_.wait(lock, [&] { return !loop_writing_ || closed_ || wakes_ != seen; });
    }
}

void SerialOutput::finish_thread_write()
{
    {
        std::lock_guard lock(mutex_);
        thread_writing_ = false;
        if (loop_waits_ && release_) {
            loop_waits_ = false;
            uv_async_send(release_);
        }
    }
    changed_.notify_all();
}

// Waits in poll for room or a wake: DONE to write on, or how the write ends.
PortWriteEnd SerialOutput::wait_for_room(PortWaits& waits, bool& waited)
{
    set_waiting(waits, waited, true);
    if (closed_)
        return PortWriteEnd::FAILED;
    if (waits.stopped())
        return PortWriteEnd::STOPPED;
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
    int ready = poll(fds, 2, SAFETY_WAIT_MS);
    if (ready < 0 && errno != EINTR) {
        printf("%s\n", serial_error_text("Writing to COM port (WaitCommEvent)", errno).c_str());
        return PortWriteEnd::FAILED;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        while (::read(wake_fd_.get(), &count, sizeof count) > 0) {
        }
    }
    // A port that has hung up takes nothing and never becomes writable again.
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[0].revents & POLLOUT)) {
        printf("%s\n", serial_error_text("Writing to COM port (GetOverlappedResult)", EIO).c_str());
        return PortWriteEnd::FAILED;
    }
    return PortWriteEnd::DONE;
}

PortWriteEnd SerialOutput::write_polled(const uint8_t* bytes, size_t length, PortWaits& waits)
{
    bool waited = false;
    PortWriteEnd end = PortWriteEnd::DONE;
    while (length > 0) {
        ssize_t count = ::write(fd_.get(), bytes, length);
        if (count > 0) {
            bytes += count;
            length -= static_cast<size_t>(count);
            set_waiting(waits, waited, false);
            // A part written means the port is full: no write to learn it.
            if (length == 0)
                break;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN) {
            printf("%s\n", serial_error_text("Writing to COM port (GetOverlappedResult)", errno).c_str());
            end = PortWriteEnd::FAILED;
            break;
        }
        end = wait_for_room(waits, waited);
        if (end != PortWriteEnd::DONE)
            break;
    }
    set_waiting(waits, waited, false);
    return end;
}

void SerialOutput::set_interruptible(bool interruptible)
{
    std::lock_guard lock(mutex_);
    interruptible_ = interruptible;
    if (interruptible)
        writer_ = pthread_self();
}

// The thread sleeps in the kernel while the port is full, which wakes it
// sooner than poll does; a tick or a wake cuts the write short to ask
// `stopped` again. The loop reads the same descriptor meanwhile, only when
// bytes are there. Without ticks or the descriptor's flags it polls instead.
PortWriteEnd SerialOutput::write_blocking(const uint8_t* bytes, size_t length, PortWaits& waits)
{
    WriteTicks ticks;
    int flags = ticks.armed() ? fcntl(fd_.get(), F_GETFL) : -1;
    if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ticks.disarm();
        return write_polled(bytes, length, waits);
    }
    set_interruptible(true);
    int error = 0;
    PortWriteEnd end = write_sleeping(bytes, length, waits, error);
    set_interruptible(false);
    // Every signal sent is taken by now: the line below is not cut short.
    ticks.disarm();
    fcntl(fd_.get(), F_SETFL, flags);
    if (error != 0)
        printf("%s\n", serial_error_text("Writing to COM port (GetOverlappedResult)", error).c_str());
    return end;
}

PortWriteEnd SerialOutput::write_sleeping(const uint8_t* bytes, size_t length, PortWaits& waits, int& error)
{
    bool waited = false;
    PortWriteEnd end = PortWriteEnd::DONE;
    while (length > 0) {
        if (closed_ || waits.stopped()) {
            end = closed_ ? PortWriteEnd::FAILED : PortWriteEnd::STOPPED;
            break;
        }
        ssize_t count = ::write(fd_.get(), bytes, length);
        if (count > 0) {
            bytes += count;
            length -= static_cast<size_t>(count);
            set_waiting(waits, waited, false);
        } else if (count < 0 && errno == EINTR) {
            // Cut short with nothing taken: the port is full.
            set_waiting(waits, waited, true);
        } else {
            error = count == 0 ? EIO : errno;
            end = PortWriteEnd::FAILED;
            break;
        }
    }
    set_waiting(waits, waited, false);
    return end;
}

PortWriteEnd SerialOutput::write(const uint8_t* bytes, size_t length, PortWaits& waits)
{
    if (length == 0)
        return PortWriteEnd::DONE;
    if (!claim(waits))
        return closed_ ? PortWriteEnd::FAILED : PortWriteEnd::STOPPED;
    PortWriteEnd end = blocking_ ? write_blocking(bytes, length, waits) : write_polled(bytes, length, waits);
    finish_thread_write();
    return end;
}
