// Hot-plug reports of the port watcher, for ports of a umockdev testbed.
#include "platform/serial_ports.h"

#include "devsim/devsim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int SERIES = 200;

std::atomic<int> arrivals{0};
std::atomic<int> removals{0};

void count_event(bool removed, const PortInfo&)
{
    ++(removed ? removals : arrivals);
}

bool wait_count(const std::atomic<int>& count, int expected)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count < expected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return count == expected;
}

// The watcher reads each arrival while the testbed makes the next ones and a
// third thread asks the file system type of a plain file all the while (as
// libudev does of sysfs): no thread may lose its view of sysfs to another.
TEST(PortWatch, ReportsEveryPortOfALongSeries)
{
    if (!devsim::Testbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";
    devsim::Testbed bed;
    ASSERT_TRUE(port_watch_prepare());
    ASSERT_TRUE(port_watch_start(count_event));
    std::atomic<bool> done{false};
    std::thread other([&] {
        int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        struct statfs info{};
        while (!done)
            fstatfs(fd, &info);
        close(fd);
    });
    std::vector<std::shared_ptr<devsim::Device>> ports;
    for (int i = 0; i < SERIES; ++i) {
        devsim::UsbPort port;
        port.interface_name = "Other Port";
        port.location = "5-" + std::to_string(i + 1);
        ports.push_back(bed.plug(port));
    }
    EXPECT_TRUE(wait_count(arrivals, SERIES)) << arrivals.load() << " arrivals";
    for (auto& port : ports)
        bed.unplug(*port);
    EXPECT_TRUE(wait_count(removals, arrivals.load())) << removals.load() << " removals";
    done = true;
    other.join();
    port_watch_stop();
}

}  // namespace
