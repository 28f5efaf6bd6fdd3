#include "raw_writers.h"

#include "bench_board.h"
#include "bench_support.h"
#include "cpu_time.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// How a raw writer hands bytes to the port: blocking writes that sleep in the
// kernel until the terminal takes more (as the engine's download threads do),
// or a non-blocking descriptor that waits for room in poll (as the engine's
// loop does, and its threads where the host keeps the engine's signal).
enum class RawWriter { BLOCKING, POLLING };

struct RawRun {
    double rate = 0;         // bytes per second, all ports together
    double user_per_gb = 0;  // the writers' user CPU seconds per GB
};

bool set_raw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Writes until all is taken or the descriptor fails; false on a failure.
bool write_all(int fd, const uint8_t* bytes, size_t length, RawWriter writer)
{
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<size_t>(written);
            // As the engine does: a part taken means the port is full.
            if (length == 0 || writer == RawWriter::BLOCKING)
                continue;
        }
        if ((written >= 0 || errno == EAGAIN) && writer == RawWriter::POLLING) {
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
    return true;
}

// Blocking writes of the file's bytes, read 256 KiB at a time into one
// buffer, as the engine's fast download sends its cache file.
bool write_from_file(int fd, int source, uint64_t bytes)
{
    std::vector<uint8_t> window(256 << 10);
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(window.size(), bytes - sent));
        if (pread(source, window.data(), n, static_cast<off_t>(sent)) != static_cast<ssize_t>(n) ||
            !write_all(fd, window.data(), n, RawWriter::BLOCKING))
            return false;
        sent += n;
    }
    return true;
}

// Writes from one hot block, or with `source` open from that file's pages.
bool write_block(int fd, int source, uint64_t bytes, RawWriter writer)
{
    if (source >= 0)
        return write_from_file(fd, source, bytes);
    // The poller hands over what the engine's download thread does at once.
    std::vector<uint8_t> block(writer == RawWriter::POLLING ? MIB : 64 * 1024, 0x5a);
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - sent));
        if (!write_all(fd, block.data(), n, writer))
            return false;
        sent += n;
    }
    return true;
}

bool push_raw(const std::string& node, CountingDevice& device, uint64_t bytes, RawWriter writer, int source,
              double& user)
{
    double user_before = thread_user_now();
    int flags = O_RDWR | O_NOCTTY | (writer == RawWriter::POLLING ? O_NONBLOCK : 0);
    int fd = open(node.c_str(), flags);
    if (fd < 0 || !set_raw(fd)) {
        fprintf(stderr, "cannot open %s: %s\n", node.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!write_block(fd, source, bytes, writer)) {
        fprintf(stderr, "write %s: %s\n", node.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    user = thread_user_now() - user_before;
    while (device.received < bytes)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    close(fd);
    return true;
}

// `count` writer/reader pairs on the ports from `first`, each pushing `bytes`.
RawRun raw_rate(devsim::Testbed& bed, int first, int count, uint64_t bytes, RawWriter writer, int source = -1)
{
    std::vector<std::shared_ptr<CountingDevice>> devices;
    for (int i = 0; i < count; ++i) {
        devsim::UsbPort port = boot_port(first + i);
        port.interface_name = "Bench Raw Port";
        devices.push_back(bed.plug<CountingDevice>(port));
    }
    std::atomic<bool> ok{true};
    std::vector<double> users(devices.size(), 0);
    Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (size_t i = 0; i < devices.size(); ++i)
        writers.emplace_back(
            [&, i] { ok = push_raw(devices[i]->node(), *devices[i], bytes, writer, source, users[i]) && ok; });
    for (std::thread& t : writers)
        t.join();
    double seconds = seconds_since(start);
    for (auto& device : devices)
        bed.unplug(*device);
    if (!ok)
        return {};
    double total = static_cast<double>(bytes) * count;
    double user = 0;
    for (double u : users)
        user += u;
    return {total / seconds, user / (total / 1e9)};
}

}  // namespace

Raw raw_turn(devsim::Testbed& bed, int first, int count, uint64_t bytes, int source)
{
    RawRun blocking = raw_rate(bed, first, count, bytes, RawWriter::BLOCKING);
    RawRun polling = raw_rate(bed, first + count, count, bytes, RawWriter::POLLING);
    Raw raw{blocking.rate, polling.rate, polling.user_per_gb, 0};
    if (source >= 0)
        raw.from_file = raw_rate(bed, first + 2 * count, count, bytes, RawWriter::BLOCKING, source).rate;
    return raw;
}
