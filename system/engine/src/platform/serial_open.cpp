/*
 * Opens a serial port exclusively and configures it, blocking, for use on the thread pool.
 * serial_open_port retries open_exclusive while the port seems held elsewhere, then hands the
 * descriptor to configure, which sets raw 8N1 without flow control at the requested rate. Each
 * failure returns an invalid descriptor with a message from serial_error_text.
 */
#include "platform/serial_open.h"
#include "platform/serial_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// With 100 ms between tries, a held port gets 31 attempts, about 3 seconds, before the open fails.
constexpr int ACCESS_RETRIES = 30;
constexpr auto RETRY_DELAY = std::chrono::milliseconds(100);

bool held_elsewhere(int error)
{
    // Only these errors are retried; any other open failure, such as a missing device, ends at
    // once.
    return error == EACCES || error == EBUSY || error == EWOULDBLOCK || error == EPERM;
}

speed_t speed_of(int baud_rate)
{
    switch (baud_rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    // Any rate not listed, 14400 for instance, maps to B0, which configure rejects with EINVAL.
    default: return B0;
    }
}

// One attempt: open and take the port for this process alone.
UniqueFd open_exclusive(const std::string& port, int& error)
{
    UniqueFd fd(open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        error = errno;
        return fd;
    }
    // Pseudo-terminals and some drivers refuse TIOCEXCL; the lock still holds.
    if (ioctl(fd.get(), TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
        error = errno;
        return UniqueFd();
    }
    // The non-blocking lock fails with EWOULDBLOCK when another descriptor holds it, which
    // held_elsewhere treats as worth retrying.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        return UniqueFd();
    }
    return fd;
}

bool configure(int fd, int baud_rate, std::string& error)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        error = serial_error_text("Open (GetCommState)", errno);
        return false;
    }
    speed_t speed = speed_of(baud_rate);
    if (speed == B0) {
        error = serial_error_text("Open (SetCommState)", EINVAL);
        return false;
    }
    cfmakeraw(&settings);
    // Clearing CSIZE before setting CS8, along with the stop-bit, parity and RTS/CTS bits, gives 8
    // data bits, one stop bit and no parity; CLOCAL ignores the modem lines and CREAD enables
    // receiving.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With O_NONBLOCK this gives EAGAIN when nothing waits, and 0 only at a hang-up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        error = serial_error_text("Open (SetCommState)", errno);
        return false;
    }
    // DTR and RTS low; lines that do not exist (pseudo-terminals) are fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    // Bytes queued in either direction before this open are discarded.
    tcflush(fd, TCIFLUSH);
    tcflush(fd, TCOFLUSH);
    return true;
}

}  // namespace

UniqueFd serial_open_port(const std::string& port, int baud_rate, std::string& error)
{
    UniqueFd fd;
    int open_error = 0;
    for (int attempt = 0;; ++attempt) {
        fd = open_exclusive(port, open_error);
        // attempt equals ACCESS_RETRIES after the 31st try, so the loop ends holding that last
        // attempt's error.
        if (fd.valid() || !held_elsewhere(open_error) || attempt == ACCESS_RETRIES)
            break;
        std::this_thread::sleep_for(RETRY_DELAY);
    }
    if (!fd.valid()) {
        error = serial_error_text("Opening " + port, open_error);
        return fd;
    }
    // configure has already written its reason into error.
    if (!configure(fd.get(), baud_rate, error))
        return UniqueFd();
    return fd;
}
