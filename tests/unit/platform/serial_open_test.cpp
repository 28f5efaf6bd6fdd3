/*
 * Tests serial port opening and its error messages against real pseudo-terminals. One test maps
 * error numbers to the message text given for each. Others open the slave side of a
 * pseudo-terminal pair by its path and check the line's speed, raw mode, descriptor flags and the
 * dropping of input that was already waiting. The rest cover speeds the line refuses, a path that
 * does not exist, and a device that is not a terminal. The PseudoTerminal fixture creates a fresh
 * pair for each test, and the read helpers give up after five seconds so a lost byte fails the
 * test instead of hanging it.
 */
#include "platform/serial_io.h"
#include "platform/serial_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

TEST(SerialErrorText, KnownReasonsAndTheRest)
{
    // Each error number is paired with the whole message expected for the name "Opening x".
    // Several numbers share one text, and an error outside the known groups gets a message
    // carrying its number.
    struct {
        int error;
        const char* text;
    } cases[] = {
        {ENOENT, "Opening x: File not found"},   {ENODEV, "Opening x: File not found"},
        {EACCES, "Opening x: Access denied"},    {EBUSY, "Opening x: Access denied"},
        {EWOULDBLOCK, "Opening x: Access denied"}, {EBADF, "Opening x: Invalid handle"},
        {EINVAL, "Opening x: The parameter is incorrect"},
        {ECANCELED, "Opening x: Operation aborted"}, {EIO, "Opening x: Unknown error code 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serial_error_text("Opening x", c.error), c.text) << c.error;
}

class PseudoTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[128];
        // openpty fills in both descriptors and the slave's device path. The tests reopen that
        // path through serial_open_port, so the port is a second descriptor on the same slave.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
    }
    void TearDown() override
    {
        close(master);
        close(slave);
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

// Waits until the descriptor has input; false after five seconds without.
bool wait_readable(int fd)
{
    pollfd in{fd, POLLIN, 0};
    return poll(&in, 1, 5000) == 1 && (in.revents & POLLIN);
}

// Reads `count` bytes as they come; fewer when none come for five seconds.
std::string read_count(int fd, size_t count)
{
    std::string bytes;
    char buffer[64];
    while (bytes.size() < count && wait_readable(fd)) {
        // Asking for no more than the bytes still missing keeps the result from ever going past
        // `count`.
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

TEST_F(PseudoTerminal, OpensRawAtTheGivenSpeedAndDropsOldInput)
{
    // Raw already, so the old input is readable before the open.
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    ASSERT_EQ(write(master, "stale", 5), 5);
    // The stale bytes are known to be pending before the open, so the EAGAIN read below shows that
    // the open discarded them rather than that none ever arrived.
    ASSERT_TRUE(wait_readable(slave));
    std::string error;
    UniqueFd port = serial_open_port(path, 921600, error);
    int fd = port.get();
    ASSERT_GE(fd, 0) << error;
    termios settings{};
    ASSERT_EQ(tcgetattr(fd, &settings), 0);
    // B921600 is the termios constant for the 921600 passed in, so the requested rate was mapped
    // onto the line.
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B921600));
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char byte;
    // With O_NONBLOCK set and nothing pending, read returns -1 with EAGAIN instead of blocking.
    // This is only true because "stale" was flushed.
    EXPECT_EQ(read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Raw: a carriage return and control bytes pass unchanged.
    ASSERT_EQ(write(master, "\r\x03\n", 3), 3);
    // A cooked line would have turned the carriage return into a newline and acted on the 0x03
    // control byte. All three bytes arrive as written, and nothing follows them.
    EXPECT_EQ(read_count(fd, 3), "\r\x03\n");
    EXPECT_EQ(read(fd, &byte, 1), -1);
}

TEST_F(PseudoTerminal, SpeedsTheLineCannotTakeFailTheOpen)
{
    // Zero, a negative rate and a rate that has no termios constant are all refused at the step
    // that applies the settings.
    for (int baud : {0, -1, 123456}) {
        std::string error;
        EXPECT_EQ(serial_open_port(path, baud, error).get(), -1) << baud;
        EXPECT_EQ(error, "Open (SetCommState): The parameter is incorrect") << baud;
    }
}

TEST(SerialOpen, MissingPortAndNonTerminal)
{
    std::string error;
    EXPECT_EQ(serial_open_port("/dev/ovrix-no-such-port", 115200, error).get(), -1);
    EXPECT_EQ(error, "Opening /dev/ovrix-no-such-port: File not found");
    error.clear();
    // /dev/null opens, but it is not a terminal, so reading its line settings fails. The error
    // names that earlier step, not the open itself.
    EXPECT_EQ(serial_open_port("/dev/null", 115200, error).get(), -1);
    EXPECT_EQ(error, "Open (GetCommState): The parameter is incorrect");
}

}  // namespace
