// Many ports plugged and unplugged in a burst.
#include "integration/device_engine.h"

#include <ovrix.h>
#include <ovrix_texts.h>

#include <dirent.h>
#include <unistd.h>

#include <set>

namespace {

constexpr int BURST = 50;

std::string burst_location(int i)
{
    return "3-" + std::to_string(i + 1);
}

// The process's descriptors, without the terminal masters the testbed keeps.
size_t engine_descriptors()
{
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) != "/dev/ptmx")
            ++count;
    }
    closedir(dir);
    return count;
}

size_t count_status(const std::vector<Json::Value>& events, const std::string& status)
{
    size_t n = 0;
    for (const Json::Value& e : events)
        n += e["status"].asString() == status ? 1 : 0;
    return n;
}

TEST_F(DeviceEngine, BurstOfIdlePortsLosesNoEvent)
{
    start(download_settings(false, false, true));
    std::vector<std::shared_ptr<devsim::Device>> devices;
    for (int i = 0; i < BURST; ++i) {
        devsim::UsbPort port;
        port.interface_name = "Other Port";
        port.location = burst_location(i);
        devices.push_back(bed.plug(port));
    }
    // A port is read when its arrival is, and one gone by then is never shown:
    // the removals start once the burst's arrivals have all been read.
    for (int i = 0; i < BURST; ++i)
        ASSERT_FALSE(wait_status(burst_location(i), OVRIX_STATUS_ONLINE).isNull()) << i;
    for (auto& device : devices)
        bed.unplug(*device);
    for (int i = 0; i < BURST; ++i)
        ASSERT_FALSE(wait_status(burst_location(i), OVRIX_STATUS_OFFLINE).isNull()) << i;
    settle();
    for (int i = 0; i < BURST; ++i) {
        std::vector<Json::Value> events = device_events(burst_location(i));
        ASSERT_EQ(events.size(), 2u) << i;
        EXPECT_EQ(events[0]["event"].asInt(), OVRIX_EVENT_DEVICE_NEW);
        EXPECT_EQ(events[0]["path"].asString(), devices[i]->node());
    }
}

TEST_F(DeviceEngine, BurstOfOpenedPortsClosesEveryDescriptor)
{
    start(download_settings(true, false, true));
    settle();
    size_t before = engine_descriptors();
    std::vector<std::shared_ptr<devsim::Device>> devices;
    for (int i = 0; i < BURST; ++i) {
        devsim::UsbPort port;
        port.location = burst_location(i);
        devices.push_back(bed.plug(port));
    }
    // A port is read when its arrival is, and one gone by then is never shown:
    // the removals start once the burst's arrivals have all been read.
    for (int i = 0; i < BURST; ++i)
        ASSERT_FALSE(wait_status(burst_location(i), OVRIX_STATUS_ONLINE).isNull()) << i;
    for (auto& device : devices)
        bed.unplug(*device);
    // Each removal of an open device waits for its close; the arrivals and
    // removals behind it wait in order.
    for (int i = 0; i < BURST; ++i) {
        ASSERT_TRUE(wait_removed(burst_location(i))) << i;
        abort_link_at(burst_location(i));
        ASSERT_FALSE(wait_status(burst_location(i), OVRIX_STATUS_OFFLINE).isNull()) << i;
    }
    settle();
    std::set<int> orders;
    for (int i = 0; i < BURST; ++i) {
        std::vector<Json::Value> events = device_events(burst_location(i));
        ASSERT_EQ(events.size(), 3u) << i;
        EXPECT_EQ(events[0]["event"].asInt(), OVRIX_EVENT_DEVICE_NEW);
        EXPECT_EQ(count_status(events, OVRIX_STATUS_CONNECTING), 1u);
        orders.insert(events[1]["order"].asInt());
    }
    EXPECT_EQ(orders.size(), static_cast<size_t>(BURST));
    EXPECT_EQ(engine_descriptors(), before);
}

}  // namespace
