/*
 * Serves fastboot reads and writes straight over the run's link session through smux_read and
 * smux_write; closing leaves the session alone.
 */
#include "link/smux_transport.h"

#include "link/smux.h"

#include <cerrno>
#include <ctime>

int32_t SmuxTransport::read(void* data, uint32_t length)
{
    int count = smux_read(&session_, data, length);
    // A negative count turns huge when cast to unsigned, so it and any count above `length` give
    // -1.
    return static_cast<uint32_t>(count) > length ? -1 : count;
}

int32_t SmuxTransport::write(const void* data, uint32_t length)
{
    length &= ~TRANSPORT_BULK_MARK;
    smux_write(&session_, data, length);
    return static_cast<int32_t>(length);
}

int32_t SmuxTransport::close()
{
    return 0;
}

int32_t SmuxTransport::send_disconnect()
{
    timespec pause{0, 30 * 1000 * 1000};
    // A signal resumes the 30 ms wait with the time nanosleep left in `pause`.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    static const char disconnect[] = "disconnect";
    smux_write(&session_, disconnect, sizeof disconnect - 1);
    return 0;
}

std::unique_ptr<Transport> smux_transport_new(const LinkRun& run)
{
    return std::make_unique<SmuxTransport>(run);
}
