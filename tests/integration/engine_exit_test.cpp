// The engine's ways out while work is in flight: cycle after cycle of init,
// package, start and exit (or stop and exit, or exit from the callback) at
// many moments of simulated boards' downloads. A sanitizer build reports
// what a way out frees too early; here every exit must return, an init from
// the callback after its exit must not hang, and the process's threads and
// descriptors come back to their level after each cycle.
#include "devsim/board_rack.h"
#include "support/ovrix_host.h"
#include "support/scratch_folder.h"
#include "unit/download/package_fixture.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr size_t BOARDS = 4;
constexpr size_t BIG_IMAGE = 24 << 20;
constexpr size_t SMALL_IMAGE = 256 << 10;
constexpr int ROUNDS = 3;
// An exit that takes longer has hung.
constexpr auto EXIT_HANG = 60s;
// The longest wait for a moment (the boards are slow in a sanitizer's build).
constexpr auto MOMENT_WAIT = 60s;

enum class Moment {
    AFTER_START,    // the boards' arrivals on their way
    OPENING,        // the first port's open on the pool
    OPENING_ALL,    // the ports of all boards opening at once
    HANDSHAKE,      // links syncing with slow boards
    FIRST_LOAD,     // the first image being extracted and split
    LOAD_AHEAD,     // the next image loaded ahead while a board waits on its first
    MID_DATA,       // the big image's data on its way
    FINAL_WAIT,     // the wait for the boards to leave after "reboot"
    AFTER_STOP,     // a stop, then the exit at once
    FROM_CALLBACK,  // exit, then init, inside the host callback
    PRODMODE,       // production mode with boards running
    UDP_MID_DATA,   // fastboot over UDP, the big image's data on its way
};

const char* name_of(Moment moment)
{
    static const char* const names[] = {"after start", "opening", "opening all", "handshake", "first load", "load ahead",
                                        "mid data", "final wait", "after stop", "from callback", "prodmode", "udp mid data"};
    return names[static_cast<int>(moment)];
}

// A package of a small "boot.img" and a big "system.img" (raw, random: it
// takes time to extract, split and send) with the given commands.
std::string make_exit_package(const ScratchFolder& folder, const Json::Value& commands)
{
    std::string boot = folder.write("boot.img", image_pattern(SMALL_IMAGE, 1));
    std::string system = folder.write("system.img", image_pattern(BIG_IMAGE, 2));
    return make_package(boot_system_recipe(commands, boot, system, 64 << 20, false));
}

// The entries of a /proc folder; with `skip_terminals`, descriptors of
// /dev/ptmx do not count (the testbed keeps its terminals' far ends).
size_t entries_in(const std::string& folder, bool skip_terminals)
{
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code unreadable;
        if (!skip_terminals || std::filesystem::read_symlink(entry.path(), unreadable) != "/dev/ptmx")
            ++count;
    }
    return count;
}

struct Level {
    size_t threads = 0;
    size_t descriptors = 0;
    bool operator==(const Level&) const = default;
};

Level level_now()
{
    return {entries_in("/proc/self/task", false), entries_in("/proc/self/fd", true)};
}

// The level once it has settled (a thread that has ended may still be
// leaving): `wanted`, or the reading that held for 100 ms.
Level level_settled(const std::optional<Level>& wanted = std::nullopt)
{
    Level now = level_now();
    Level held = now;
    for (int i = 0; i < 100; ++i) {
        if (wanted ? now == *wanted : i >= 10)
            break;
        std::this_thread::sleep_for(10ms);
        now = level_now();
        if (!(now == held)) {
            held = now;
            i = 0;
        }
    }
    return now;
}

// Ends the test process when a call does not return in time: a hang is the
// fault the test exists to show. Returns how long the call took.
std::chrono::milliseconds within_bound(const char* what, const std::function<void()>& call)
{
    auto start = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(EXIT_HANG) == std::future_status::timeout) {
        fprintf(stderr, "FAILED: %s did not return within %lld s\n", what,
                static_cast<long long>(EXIT_HANG.count()));
        fflush(stderr);
        _exit(1);
    }
    done.get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// One cycle: the engine, its events, the boards, and the moment to leave at.
class ExitCycle {
public:
    ExitCycle(devsim::Testbed& bed, Moment moment, const std::string& package, std::mt19937& random)
        : moment_(moment), package_(package), jitter_(random() % 20), bed_(bed)
    {
        log_.on_event = [this](const HostEvent& e) { on_event(e); };
    }
    // The boards leave with the cycle.
    ~ExitCycle()
    {
        for (const auto& board : rack_.boards())
            bed_.unplug(*board);
    }

    void run()
    {
        // The init waits for an exit that a callback began in the cycle before.
        int init = -1;
        within_bound("ovrix_engine_init", [&] { init = api_.engine_init(); });
        ASSERT_EQ(init, 0);
        api_.engine_register_cb(EventLog::callback, 0);
        if (moment_ == Moment::PRODMODE) {
            ASSERT_EQ(api_.prodmode_start(), 0);
            ASSERT_FALSE(log_.wait_for_event(OVRIX_EVENT_PRODMODE_START).json.isNull());
        } else {
            ASSERT_EQ(api_.download_init(path_argument(package_).c_str()), 0);
            ASSERT_TRUE(log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT).json.isMember("commands"));
            ASSERT_EQ(api_.download_start(R"({"baudRate": 921600, "usbOnly": true})"), 0);
            ASSERT_FALSE(log_.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).json.isNull());
        }
        plug_boards();
        wait_for_moment();
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter_));
        if (moment_ == Moment::AFTER_STOP) {
            EXPECT_EQ(api_.download_stop(), 0);
        }
        if (moment_ == Moment::FROM_CALLBACK && reached_) {
            EXPECT_EQ(init_in_callback_, -1) << "an init in the callback while its exit is pending";
            // An init here waits for the exit the callback began, which
            // waits for the callback to return; the engine comes up again.
            int again = -1;
            within_bound("ovrix_engine_init after an exit from the callback", [&] { again = api_.engine_init(); });
            EXPECT_EQ(again, 0);
        }
        exit_took_ = within_bound("ovrix_engine_exit", [this] { api_.engine_exit(); });
    }

    bool reached() const { return reached_; }
    std::chrono::milliseconds exit_took() const { return exit_took_; }

private:
    void plug_boards()
    {
        auto kind = moment_ == Moment::UDP_MID_DATA ? devsim::LinkDeviceKind::NETIF : devsim::LinkDeviceKind::SMUX;
        for (size_t i = 0; i < BOARDS; ++i) {
            auto board = rack_.add(kind);
            if (moment_ == Moment::HANDSHAKE)
                board->link().faults().delay_ms = 30;
            if (moment_ == Moment::LOAD_AHEAD)
                board->fastboot().stall_at("flash:boot");
        }
        rack_.plug_all();
    }

    // Waits until the cycle's moment has come, or MOMENT_WAIT at most (the
    // exit then comes at a later moment, which must hold as well).
    void wait_for_moment()
    {
        if (moment_ == Moment::AFTER_START) {
            reach();
            return;
        }
        auto until = std::chrono::steady_clock::now() + MOMENT_WAIT;
        std::unique_lock lock(mutex_);
        while (!reached_ && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            poll_boards();
            lock.lock();
            changed_.wait_for(lock, 5ms);
        }
    }

    // Moments that the boards show rather than the events.
    void poll_boards()
    {
        const char* wanted = moment_ == Moment::LOAD_AHEAD   ? "flash:boot"
                             : moment_ == Moment::FINAL_WAIT ? "complete"
                                                             : nullptr;
        if (!wanted)
            return;
        for (const auto& board : rack_.boards()) {
            std::vector<std::string> commands = board->fastboot().commands();
            if (!commands.empty() && commands.back() == wanted)
                reach();
        }
    }

    // Once every board has arrived, all are enabled at once: their opens
    // are on their way together.
    void arrived(const std::string& path)
    {
        std::vector<std::string> paths;
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(path);
            if (arrivals_.size() < BOARDS)
                return;
            paths = arrivals_;
        }
        for (const std::string& each : paths)
            api_.download_enable_device(path_argument(each).c_str());
        reach();
    }

    void reach()
    {
        std::lock_guard lock(mutex_);
        reached_ = true;
        changed_.notify_all();
    }

    // Delivery thread: enables each board as the station does, and sees the
    // moments the events show.
    void on_event(const HostEvent& e)
    {
        int code = e.json["event"].asInt();
        if (code != OVRIX_EVENT_DEVICE_NEW && code != OVRIX_EVENT_DEVICE_CHANGE)
            return;
        std::string status = e.json["status"].asString();
        if (code == OVRIX_EVENT_DEVICE_NEW && moment_ == Moment::OPENING_ALL) {
            arrived(e.json["path"].asString());
            return;
        }
        if (code == OVRIX_EVENT_DEVICE_NEW && moment_ != Moment::PRODMODE)
            api_.download_enable_device(path_argument(e.json["path"].asString()).c_str());
        int progress = e.json["progress"].asInt();
        bool now = false;
        switch (moment_) {
        case Moment::OPENING:
        case Moment::HANDSHAKE:
            now = status == OVRIX_STATUS_CONNECTING;
            break;
        case Moment::FIRST_LOAD:
        case Moment::PRODMODE:
            now = status == OVRIX_STATUS_RUNNING;
            break;
        case Moment::MID_DATA:
        case Moment::UDP_MID_DATA:
        case Moment::AFTER_STOP:
        case Moment::FROM_CALLBACK:
            now = progress >= 30 && progress < 100;
            break;
        default:
            break;
        }
        if (!now || reached_)
            return;
        if (moment_ == Moment::FROM_CALLBACK) {
            api_.engine_exit();
            init_in_callback_ = api_.engine_init();
        }
        reach();
    }

    const OvrixApi& api_ = ovrix_api();
    Moment moment_;
    std::string package_;
    unsigned jitter_;
    EventLog log_;
    devsim::Testbed& bed_;
    devsim::BoardRack rack_{bed_};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> arrivals_;
    std::atomic<bool> reached_{false};
    std::atomic<int> init_in_callback_{0};
    std::chrono::milliseconds exit_took_{0};
};

class EngineExit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
    }

    void cycle_through(const std::vector<Moment>& moments, int rounds);

    std::string package_for(Moment moment)
    {
        Json::Value commands(Json::arrayValue);
        // The boards count progress against the bytes they are sent.
        commands.append(json_of(R"({"command": "progress", "name": "total", "group": ""})"));
        commands[0]["value"] = Json::UInt64(SMALL_IMAGE + (moment == Moment::FINAL_WAIT ? 0 : BIG_IMAGE));
        commands.append(flash_command("boot", "boot.img"));
        if (moment == Moment::FINAL_WAIT) {
            commands.append(json_of(R"({"command": "reboot", "group": ""})"));
        } else {
            commands.append(flash_command("system", "system.img"));
        }
        std::string& package = moment == Moment::FINAL_WAIT ? reboot_package_ : package_;
        if (package.empty())
            package = make_exit_package(folder_, commands);
        return package;
    }

    // One testbed for all cycles: each one keeps descriptors of its own.
    devsim::Testbed bed_;
    ScratchFolder folder_{"ovrix-exit-"};
    std::string package_;
    std::string reboot_package_;
};

// Cycles of the moments, round after round; the first round's end is the
// level the later cycles must come back to.
void EngineExit::cycle_through(const std::vector<Moment>& moments, int rounds)
{
    std::mt19937 random(20261217);
    std::optional<Level> before;
    std::map<Moment, std::chrono::milliseconds> longest;
    for (int round = 0; round < rounds; ++round) {
        for (Moment moment : moments) {
            SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", exit " + name_of(moment));
            std::string package = package_for(moment);
            {
                ExitCycle cycle(bed_, moment, package, random);
                cycle.run();
                if (HasFatalFailure())
                    return;
                EXPECT_TRUE(cycle.reached()) << "the moment did not come; the exit came later";
                longest[moment] = std::max(longest[moment], cycle.exit_took());
            }
            // The engine's threads, the pool and what the simulator keeps per
            // process are made in the first round; from then on each cycle
            // leaves the process as it found it.
            if (round == 0) {
                before = level_settled();
                continue;
            }
            Level after = level_settled(before);
            EXPECT_EQ(after.threads, before->threads);
            EXPECT_EQ(after.descriptors, before->descriptors);
        }
    }
    // For the record, not judged: how long the exits took.
    for (const auto& [moment, took] : longest)
        printf("longest exit %s: %lld ms\n", name_of(moment), static_cast<long long>(took.count()));
    // The engine comes up again after all of it.
    int init = -1;
    within_bound("the last ovrix_engine_init", [&] { init = ovrix_api().engine_init(); });
    ASSERT_EQ(init, 0);
    within_bound("the last ovrix_engine_exit", [] { ovrix_api().engine_exit(); });
}

TEST_F(EngineExit, EveryMomentOfADownloadLeavesCleanly)
{
    std::vector<Moment> moments{Moment::AFTER_START, Moment::OPENING,  Moment::OPENING_ALL, Moment::HANDSHAKE,
                                Moment::FIRST_LOAD,  Moment::LOAD_AHEAD, Moment::MID_DATA,    Moment::FINAL_WAIT,
                                Moment::AFTER_STOP,  Moment::PRODMODE};
    // Boards over UDP need a network namespace of their own (root, /dev/net/tun).
    if (devsim::NetNamespace::available())
        moments.push_back(Moment::UDP_MID_DATA);
    cycle_through(moments, ROUNDS);
}

// The host's callback exits mid-download and calls init at once: the init
// cannot wait for an exit that waits for this very callback.
TEST_F(EngineExit, AnExitFromTheCallbackLeavesCleanly)
{
    cycle_through({Moment::FROM_CALLBACK}, ROUNDS);
}

}  // namespace
