// Opening, writing to and closing the ports of enabled devices.
#include "integration/device_engine.h"

#include "device/device_arrivals.h"
#include "device/device_connect.h"
#include "device/device_record.h"
#include "link/link_session.h"

#include <ovrix.h>
#include <ovrix_texts.h>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp below passes the current environment to the child.
extern char** environ;

namespace {

// Another process that holds the port locked until it is ended.
class PortHolder {
public:
    // Runs flock on the node in its own process group. The child prints held once the lock is
    // taken, then sleeps 60 s. held_ stays false if the pipe, the spawn or the read fails.
    explicit PortHolder(const std::string& node)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Its own group lets the destructor kill the shell and its sleep along with flock.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::string command = "echo held; exec sleep 60";
        const char* argv[] = {"flock", "-o", node.c_str(), "-c", command.c_str(), nullptr};
        if (posix_spawnp(&pid_, "flock", &actions, &attributes, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // With the parent's write end closed, a child that dies before printing makes the read
        // return short instead of blocking.
        close(out[1]);
        char line[8] = {};
        // The read blocks until the lock is taken, so the constructor returns with the port
        // already held.
        held_ = pid_ > 0 && read(out[0], line, 5) == 5 && std::string(line) == "held\n";
        close(out[0]);
    }
    ~PortHolder()
    {
        if (pid_ > 0) {
            // The negative pid signals the whole group, and waitpid then reaps flock.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Sets only the location. Ids and description come from devsim's defaults, which the tests use as
// a port opened under usb_only with auto-enable.
devsim::UsbPort boot_port(const std::string& location)
{
    devsim::UsbPort port;
    port.location = location;
    return port;
}

// What the engine wrote, without the link's sync tokens that come every few
// milliseconds while the link waits for its device.
std::string written(devsim::Device& device)
{
    // Each found token is erased, and the search resumes at the same spot, so adjacent tokens go
    // too. UUUU~first,UOVX~ gives first,.
    std::string bytes = device.received();
    for (const char* token : {"UUUU~", "UOVX~"})
        for (size_t at = bytes.find(token); at != std::string::npos; at = bytes.find(token, at))
            bytes.erase(at, 5);
    return bytes;
}

// Polls every 5 ms for up to 5 s.
bool wait_written(devsim::Device& device, const std::string& fragment)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (written(device).find(fragment) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(DeviceEngine, PortHeldElsewhereFailsTheOpenAndCountsUntilRemoved)
{
    start(download_settings(true, false, true));
    devsim::UsbPort port = boot_port("1-3");
    port.interface_name = "Other Port";
    auto device = bed.plug(port);
    ASSERT_FALSE(wait_status("1-3", OVRIX_STATUS_ONLINE).isNull());

    // The lock is held before the enable, so the open has to fail.
    auto holder = std::make_unique<PortHolder>(device->node());
    ASSERT_TRUE(holder->held());

    ASSERT_EQ(ovrix_download_enable_device(("{\"path\":\"" + device->node() + "\"}").c_str()), 0);
    ASSERT_FALSE(wait_status("1-3", OVRIX_STATUS_CONNECTING).isNull());
    // A port that arrives while the open is in flight waits for its end.
    devsim::UsbPort later = boot_port("1-30");
    later.interface_name = "Other Port";
    bed.plug(later);
    // Failing takes time, so the wait is longer than the usual 10 s.
    Json::Value failed = wait_status("1-3", OVRIX_STATUS_OPEN_FAILED, std::chrono::seconds(15));
    ASSERT_FALSE(failed.isNull());
    ASSERT_FALSE(wait_status("1-30", OVRIX_STATUS_ONLINE).isNull());
    std::vector<std::string> order;
    for (const HostEvent& e : log.snapshot()) {
        int code = e.json["event"].asInt();
        if (code == OVRIX_EVENT_DEVICE_NEW || code == OVRIX_EVENT_DEVICE_CHANGE)
            order.push_back(e.json["locationInfo"].asString() + " " + e.json["status"].asString());
    }
    auto at = [&](const std::string& entry) {
        // An entry that is missing gets the list's size, so the order check fails when OPEN_FAILED
        // never appeared.
        return std::find(order.begin(), order.end(), entry) - order.begin();
    };
    EXPECT_LT(at("1-3 " OVRIX_STATUS_OPEN_FAILED), at("1-30 " OVRIX_STATUS_ONLINE));
    EXPECT_TRUE(failed["enabled"].asBool());
    int counter = -1;
    // The start values differ from the expected ones, so a task that never ran fails the checks.
    size_t links = 1;
    run_on_loop([&] {
        counter = device_open_failed_count();
        links = link_session_count();
    });
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(links, 0u);
    // Releases the lock before the unplug, so only the removal resets the failure count.
    holder.reset();

    bed.unplug(*device);
    Json::Value offline = wait_status("1-3", OVRIX_STATUS_OFFLINE);
    ASSERT_FALSE(offline.isNull());
    EXPECT_EQ(offline["path"].asString(), "COM??");
    run_on_loop([&] { counter = device_open_failed_count(); });
    EXPECT_EQ(counter, 0);
}

TEST_F(DeviceEngine, MissingNodeFailsTheOpenAtOnce)
{
    start(download_settings(true, false, false));
    // The node does not exist, so the open fails without any wait.
    run_on_loop([] {
        PortInfo port;
        port.path = "/dev/ttyGone";
        port.vendor_id = 0x2ECC;
        port.product_id = 0x3017;
        port.location_info = "1-4";
        port.description = "Zaph Usb Boot Port";
        device_arrived(port);
    });
    ASSERT_EQ(ovrix_download_enable_device(R"({"path":"/dev/ttyGone"})"), 0);
    ASSERT_FALSE(wait_status("1-4", OVRIX_STATUS_OPEN_FAILED).isNull());
    int counter = -1;
    run_on_loop([&] { counter = device_open_failed_count(); });
    EXPECT_EQ(counter, 1);
}

TEST_F(DeviceEngine, OpenedPortCarriesWritesInOrderAndSurvivesAFlood)
{
    start(download_settings(true, false, true));
    auto device = bed.plug(boot_port("1-5"));
    int id = wait_opened("1-5");
    ASSERT_NE(id, 0);
    // The run counts its links and failed opens.
    auto counts = [] {
        std::pair<int, size_t> both;
        run_on_loop([&] { both = {device_open_failed_count(), link_session_count()}; });
        return both;
    };
    EXPECT_EQ(counts(), std::make_pair(0, size_t(1)));

    EXPECT_TRUE(write_to(id, "first,"));
    EXPECT_TRUE(write_to(id, "second,"));
    EXPECT_TRUE(write_to(id, "third"));
    // Each write is accepted, and the bytes arrive in call order once the sync tokens are
    // stripped.
    EXPECT_TRUE(wait_written(*device, "first,second,third"));

    // Garbage goes to the link decoder; the engine stays responsive.
    std::string garbage(256 * 1024, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919) ^ (i >> 3));
    device->send(garbage);
    settle();
    EXPECT_TRUE(write_to(id, "after"));
    // thirdafter shows that nothing but sync tokens was written between the two batches.
    EXPECT_TRUE(wait_written(*device, "thirdafter"));

    // The removal aborts the link, which closes a link still syncing at once;
    // the device goes offline after its close.
    bed.unplug(*device);
    // The record goes not-online first. The OFFLINE event waits for the close.
    ASSERT_TRUE(wait_removed("1-5"));
    Json::Value offline = wait_status("1-5", OVRIX_STATUS_OFFLINE);
    ASSERT_FALSE(offline.isNull());
    EXPECT_EQ(offline["path"].asString(), "COM??");
    EXPECT_EQ(counts(), std::make_pair(0, size_t(0)));
    EXPECT_EQ(connection_at("1-5"), 0);

    // Writes to a closed device are dropped.
    EXPECT_FALSE(write_to(id, "late"));
    settle();
    EXPECT_EQ(written(*device).find("late"), std::string::npos);
}

TEST_F(DeviceEngine, StopWaitsForTheLastOpenDevice)
{
    start(download_settings(true, false, true));
    bed.plug(boot_port("1-6"));
    devsim::UsbPort idle_port = boot_port("1-7");
    idle_port.interface_name = "Other Port";
    auto idle = bed.plug(idle_port);
    ASSERT_NE(wait_opened("1-6"), 0);
    ASSERT_FALSE(wait_status("1-7", OVRIX_STATUS_ONLINE).isNull());

    // The stop aborts the link, which closes a syncing link at once; the
    // listener hears the end once that port has closed.
    run_on_loop([] { device_manager_stop(); });
    ASSERT_FALSE(wait_status("1-6", OVRIX_STATUS_OFFLINE).isNull());
    // The listener has fired exactly once, only after the open port closed.
    ASSERT_TRUE(wait_on_loop([] { return all_closed.load() == 1; }));
    settle();
    size_t closes = 0;
    for (const Json::Value& e : device_events("1-6"))
        closes += e["status"].asString() == OVRIX_STATUS_OFFLINE ? 1 : 0;
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(all_closed.load(), 1);

    // The run is over: new ports are not reported.
    bed.plug(boot_port("1-8"));
    settle();
    EXPECT_TRUE(device_events("1-8").empty());
}

TEST_F(DeviceEngine, EngineExitReturnsWhilePortsAreOpen)
{
    start(download_settings(true, false, true));
    auto device = bed.plug(boot_port("1-9"));
    ASSERT_NE(wait_opened("1-9"), 0);
    // The close is still pending when the test ends, and TearDown's ovrix_engine_exit must still
    // return.
    bed.unplug(*device);
    ASSERT_TRUE(wait_removed("1-9"));
    // TearDown exits with the close still pending.
}

}  // namespace
