// Whole downloads through the real library: simulated boards behind the
// serial link, many at once, enabled as the station enables them. The boards
// take the package that the engine generates from the sample release tree;
// plans and images the generator never writes come from make_package.py.
#include "devsim/board_rack.h"
#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "support/release_tree.h"
#include "support/sample_package.h"
#include "support/scratch_folder.h"
#include "unit/download/package_fixture.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// The test's folder.
struct TempFolder : ScratchFolder {
    TempFolder() : ScratchFolder("ovrix-e2e-") {}
};

const Bytes& boot_image()
{
    static const Bytes bytes = image_pattern(96 * 1024, 1, false);
    return bytes;
}

const Bytes& system_image()
{
    static const Bytes bytes = image_pattern(640 * 1024, 2, true);
    return bytes;
}

// A release package built by tests/data/download/make_package.py, with
// "boot.img" (raw) and "system.img" (sparse) and the download script
// `commands` (by default flashing both); `change` may alter the recipe last.
std::string release_package(const TempFolder& folder, Json::Value commands = Json::nullValue,
                            const std::function<void(Json::Value&)>& change = {})
{
    std::string raw = folder.write("system.raw", system_image());
    std::string sparse = folder.file("system.img");
    EXPECT_EQ(std::system(("img2simg '" + raw + "' '" + sparse + "' 4096").c_str()), 0);
    if (commands.isNull()) {
        // The boards count progress against the bytes they are sent.
        commands.append(json_of(R"({"command": "progress", "name": "total", "group": ""})"));
        commands[0]["value"] = Json::UInt64(boot_image().size() + std::filesystem::file_size(sparse));
        commands.append(flash_command("boot", "boot.img", 20));
        commands.append(flash_command("system", "system.img", 80));
    }
    Json::Value recipe = boot_system_recipe(commands, folder.write("boot.img", boot_image()), sparse, 4194304);
    if (change)
        change(recipe);
    return make_package(recipe);
}

// The hook of the custom image: stamps the device's order into its copy.
void stamp_order(char* data, int length, int order)
{
    for (int i = 0; i < 4 && i < length; ++i)
        data[i] = static_cast<char>(order >> (8 * i));
}

// The images with the device's order stamped into its copy of `partition`.
std::map<std::string, std::string> stamped(std::map<std::string, std::string> images, const std::string& partition,
                                           int order)
{
    stamp_order(images[partition].data(), static_cast<int>(images[partition].size()), order);
    return images;
}

// The device's partitions are those of `images`, each holding its image and
// the zeros of its last 4 KiB block after it.
void expect_partitions(devsim::FastbootDevice& device, const std::map<std::string, std::string>& images)
{
    std::map<std::string, std::string> flashed;
    for (const auto& [partition, bytes] : device.partitions()) {
        auto image = images.find(partition);
        size_t length = image != images.end() ? image->second.size() : bytes.size();
        ASSERT_EQ(bytes.size(), (length + 4095) / 4096 * 4096) << partition;
        EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<long>(length), bytes.end(),
                                [](uint8_t b) { return b == 0; }))
            << partition;
        flashed[partition] = sha256_hex(std::string(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    }
    std::map<std::string, std::string> expected;
    for (const auto& [partition, bytes] : images)
        expected[partition] = sha256_hex(bytes);
    EXPECT_EQ(flashed, expected);
}

struct Outcome {
    std::string status;
    int progress = 0;         // the last one reported
    bool went_back = false;   // a report below the one before
    int order = 0;
};

class DownloadEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        log.on_event = [this](const HostEvent& e) { take(e); };
        ASSERT_EQ(api.engine_init(), 0);
        api.engine_register_cb(EventLog::callback, 0);
    }
    void TearDown() override
    {
        if (devsim::Testbed::available())
            api.engine_exit();
    }

    // Loads the package and starts the session; false when either failed.
    bool start(const std::string& package, const std::function<void()>& after_init = {},
               const char* options = R"({"baudRate": 921600, "usbOnly": true, "dumpEnable": false})")
    {
        EXPECT_EQ(api.download_init(path_argument(package).c_str()), 0);
        if (!next_event(OVRIX_EVENT_DOWNLOAD_INIT).isMember("commands"))
            return false;
        if (after_init)
            after_init();
        EXPECT_EQ(api.download_start(options), 0);
        return !next_event(OVRIX_EVENT_DOWNLOAD_START).isNull();
    }

    // Starts a session whose plan only reads the whole storage back.
    bool start_upload_of_all(const TempFolder& folder)
    {
        Json::Value commands(Json::arrayValue);
        commands.append(json_of(R"({"command": "upload", "partition": "all", "image": "dump", "group": ""})"));
        return start(release_package(folder, commands));
    }

    // Waits for one more event of this code than seen so far.
    Json::Value next_event(int code)
    {
        size_t n = ++seen_events[code];
        size_t count = 0;
        return log.wait_for([&](const HostEvent& e) { return e.json["event"].asInt() == code && ++count == n; })
            .json;
    }

    // Plugs `count` boards (set up by `configure`), enables each when it is
    // reported and waits until every one has finished.
    std::map<int, Outcome> flash_boards(size_t count,
                                        const std::function<void(size_t, devsim::Board&)>& configure = {},
                                        devsim::LinkDeviceKind kind = devsim::LinkDeviceKind::SMUX,
                                        std::chrono::seconds limit = std::chrono::seconds(30))
    {
        for (size_t i = 0; i < count; ++i) {
            auto board = rack.add(kind);
            board->fastboot().set_var("product", "demo");  // the sample tree's product
            if (configure)
                configure(i, *board);
        }
        rack.plug_all();
        enable_until([&] { return finished_count() >= rack.boards().size(); }, limit);
        // The last progress event may follow the status.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!progress_complete() && std::chrono::steady_clock::now() < until)
            log.wait_for([](const HostEvent&) { return false; }, std::chrono::milliseconds(20));
        return outcomes();
    }

    // Enables each board as it is reported until `done` holds or `limit` has passed.
    void enable_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) {
            enable_new();
            log.wait_for([](const HostEvent&) { return false; }, std::chrono::milliseconds(20));
        }
    }

    std::map<int, Outcome> outcomes()
    {
        std::lock_guard lock(mutex);
        return board_outcomes;
    }

    void stop()
    {
        ASSERT_EQ(api.download_stop(), 0);
        EXPECT_FALSE(next_event(OVRIX_EVENT_DOWNLOAD_STOP).isNull());
    }

    devsim::Board& board(size_t index) { return *rack.boards()[index]; }

    // Whether the board's last fastboot command is `command` within a short while.
    static bool wait_for_command(devsim::Board& board, const std::string& command)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            std::vector<std::string> commands = board.fastboot().commands();
            if (!commands.empty() && commands.back() == command)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The engine's last log lines about a board, for the message of a failure.
    std::string board_log(int index)
    {
        std::string location = devsim::BoardRack::location_of(static_cast<size_t>(index));
        std::vector<std::string> lines;
        for (const HostEvent& e : log.snapshot())
            if (e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG && e.json["locationInfo"].asString() == location) {
                std::string line = e.json["message"].asString();
                lines.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
            }
        std::string text = "\nthe engine's last lines about board " + std::to_string(index) + ":";
        for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
            text += "\n  " + lines[i];
        return text;
    }

    // The package that the engine generates from the sample release tree;
    // `images` then holds what each partition takes from it.
    std::string sample_package()
    {
        EXPECT_TRUE(sample->error.empty()) << sample->error;
        images = sample->images;
        return sample->package;
    }

    // The sample package is generated once for the suite, by an engine run of its own.
    static void SetUpTestSuite()
    {
        if (!devsim::Testbed::available())
            return;
        sample = std::make_unique<SampleRelease>();
        sample->tree.add_sample(3);
        sample->package = sample->tree.beside("release.zip");
        if (generate_sample_package(sample->tree.root(), sample->package, sample->error))
            sample->images = sample->tree.flashed_images();
    }
    static void TearDownTestSuite() { sample.reset(); }

    struct SampleRelease {
        ReleaseTree tree;
        std::string package;
        std::map<std::string, std::string> images;
        std::string error;
    };
    static inline std::unique_ptr<SampleRelease> sample;

    const OvrixApi& api = ovrix_api();
    std::map<std::string, std::string> images;
    devsim::Testbed bed;
    devsim::BoardRack rack{bed};
    EventLog log;

private:
    std::map<int, size_t> seen_events;
    void take(const HostEvent& e)
    {
        int code = e.json["event"].asInt();
        if (code != OVRIX_EVENT_DEVICE_NEW && code != OVRIX_EVENT_DEVICE_CHANGE)
            return;
        int index = rack.index_of(e.json["locationInfo"].asString());
        if (index < 0)
            return;
        std::lock_guard lock(mutex);
        Outcome& outcome = board_outcomes[index];
        if (code == OVRIX_EVENT_DEVICE_NEW)
            to_enable.push_back(e.json["path"].asString());
        std::string status = e.json["status"].asString();
        // The first final status holds; the offline after the stop does not count.
        if (!is_final_status(outcome.status))
            outcome.status = status;
        // The offline after the stop clears the progress.
        if (status != OVRIX_STATUS_OFFLINE) {
            int progress = e.json["progress"].asInt();
            outcome.went_back = outcome.went_back || progress < outcome.progress;
            outcome.progress = progress;
        }
        outcome.order = e.json["order"].asInt();
    }

    void enable_new()
    {
        std::vector<std::string> paths;
        {
            std::lock_guard lock(mutex);
            paths.swap(to_enable);
        }
        for (const std::string& path : paths)
            EXPECT_EQ(api.download_enable_device(path_argument(path).c_str()), 0);
    }

    // Every board that succeeded has reported 100.
    bool progress_complete()
    {
        std::lock_guard lock(mutex);
        for (const auto& [index, outcome] : board_outcomes)
            if (outcome.status == OVRIX_STATUS_SUCCEEDED && outcome.progress != 100)
                return false;
        return true;
    }

    size_t finished_count()
    {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& [index, outcome] : board_outcomes)
            n += is_final_status(outcome.status) ? 1 : 0;
        return n;
    }

    std::mutex mutex;
    std::map<int, Outcome> board_outcomes;
    std::vector<std::string> to_enable;
};

TEST_F(DownloadEndToEnd, TwentyBoardsFlashOnePackageEachWithItsOwnCustomCopy)
{
    ASSERT_TRUE(start(sample_package(), [&] { api.download_cust("bootloader", stamp_order); }));
    // Every other board is a "0.6" device: it takes its data unframed.
    std::map<int, Outcome> outcomes = flash_boards(20, [](size_t index, devsim::Board& board) {
        if (index % 2 == 1)
            board.fastboot().set_var("version", "0.6");
    });
    ASSERT_EQ(outcomes.size(), 20u);
    std::set<int> orders;
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
        EXPECT_EQ(outcome.progress, 100);
        EXPECT_FALSE(outcome.went_back);
        orders.insert(outcome.order);
        expect_partitions(board(static_cast<size_t>(index)).fastboot(), stamped(images, "bootloader", outcome.order));
        std::vector<std::string> commands = board(static_cast<size_t>(index)).link().commands();
        bool fast = std::find(commands.begin(), commands.end(), "enable:fast-download") != commands.end();
        EXPECT_EQ(fast, index % 2 == 1);
    }
    EXPECT_EQ(orders.size(), 20u);
    stop();
}

TEST_F(DownloadEndToEnd, FaultyBoardsFailAloneWhileTheOthersSucceed)
{
    ASSERT_TRUE(start(sample_package()));
    std::map<int, Outcome> outcomes = flash_boards(20, [](size_t index, devsim::Board& board) {
        if (index == 3)
            board.fastboot().fail_command("flash:system", "bad block");
        if (index == 8)
            board.fastboot().stall_at("flash:bootloader");
        if (index == 15)
            board.fastboot().unplug_after_data(200 * 1024);
    });
    ASSERT_EQ(outcomes.size(), 20u);
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        if (index == 3 || index == 8 || index == 15) {
            EXPECT_EQ(outcome.status.rfind(OVRIX_STATUS_FAILED, 0), 0u) << outcome.status;
            EXPECT_GT(outcome.status.size(), 6u);
        } else {
            EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
            EXPECT_EQ(outcome.progress, 100);
            EXPECT_FALSE(outcome.went_back);
            expect_partitions(board(static_cast<size_t>(index)).fastboot(), images);
        }
        printf("board %d: %s\n", index, outcome.status.c_str());
    }
    EXPECT_EQ(outcomes[3].status, OVRIX_STATUS_FAILED "remote: bad block");
    EXPECT_EQ(outcomes[8].status, OVRIX_STATUS_FAILED "remote: no response");
    stop();
}

TEST_F(DownloadEndToEnd, BadPackagesAndBadRepliesEndTheRunWithAReason)
{
    struct Case {
        const char* what;
        Json::Value commands;  // null: the good script
        std::function<void(devsim::Board&)> configure;
        bool loads;            // false: the package is refused at load
        const char* reason;    // the board's final status, or what a line of the refusal names
    };
    auto script = [](const Json::Value& command) {
        Json::Value commands(Json::arrayValue);
        commands.append(command);
        return commands;
    };
    const Case cases[] = {
        {"unknown command", script(json_of(R"({"command": "frobnicate", "group": ""})")), {}, true,
         OVRIX_STATUS_FAILED "unknown command 'frobnicate'"},
        {"image missing from the package", script(flash_command("boot", "absent.img", 10)), {}, false,
         "absent.img"},
        {"reply of the wrong kind", Json::nullValue,
         [](devsim::Board& board) { board.fastboot().reply_with("flash:boot", {"DATA00001000"}); }, true,
         OVRIX_STATUS_FAILED "unknown status code"},
        {"DATA size other than asked", Json::nullValue,
         [](devsim::Board& board) { board.fastboot().reply_with("download:", {"DATA00000010"}); }, true,
         OVRIX_STATUS_FAILED "data size mismatch (16, expected 98360)"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool loaded = start(release_package(folder, c.commands));
        EXPECT_EQ(loaded, c.loads);
        if (!loaded) {
            EXPECT_TRUE(a_line_names(log.log_lines(), {c.reason}));
            continue;
        }
        size_t index = rack.boards().size();
        std::map<int, Outcome> outcomes = flash_boards(1, [&](size_t, devsim::Board& board) {
            if (c.configure)
                c.configure(board);
        });
        EXPECT_EQ(outcomes[static_cast<int>(index)].status, c.reason);
        stop();
    }
}

bool udp_rig_available()
{
    return devsim::NetNamespace::available();
}

constexpr auto NETIF = devsim::LinkDeviceKind::NETIF;

// The same plan over UDP: "0.4" boards take the sparse data as bulk packets
// in frames, "0.5" boards as data requests with unframed blocks.
TEST_F(DownloadEndToEnd, TwentyUdpBoardsFlashOnePackageAndAnUnpluggedOneFailsAlone)
{
    if (!udp_rig_available())
        GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(start(sample_package(), [&] { api.download_cust("bootloader", stamp_order); }));
    constexpr int UNPLUGGED = 13;
    std::map<int, Outcome> outcomes = flash_boards(20, [](size_t index, devsim::Board& board) {
        if (index % 2 == 1)
            board.fastboot().set_var("version", "0.5");
        if (index == UNPLUGGED)
            board.fastboot().unplug_after_data(200 * 1024);
    }, NETIF, std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), 20u);
    std::set<int> orders;
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        if (index == UNPLUGGED) {
            EXPECT_EQ(outcome.status.rfind(OVRIX_STATUS_FAILED, 0), 0u) << outcome.status;
            EXPECT_GT(outcome.status.size(), 6u);
            continue;
        }
        EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
        EXPECT_EQ(outcome.progress, 100);
        orders.insert(outcome.order);
        devsim::Board& b = board(static_cast<size_t>(index));
        expect_partitions(b.fastboot(), stamped(images, "bootloader", outcome.order));
        EXPECT_GT(b.udp().bulk_bytes(), 0u);
        EXPECT_EQ(b.udp().bulk_packets() > 0, index % 2 == 0);
        // The host's last packet reaches the board although the download has ended.
        EXPECT_TRUE(wait_for_command(b, "disconnect")) << board_log(index);
    }
    EXPECT_EQ(orders.size(), 19u);
    // Every board is looked for once at most, however many share the
    // interface (the stack solicits up to three times for one look).
    for (size_t index = 0; index < rack.boards().size(); ++index)
        EXPECT_LE(board(index).neighbour_solicitations(), 3u) << "board " << index;
    stop();
}

TEST_F(DownloadEndToEnd, LostAndRepeatedDatagramsAreMadeGoodSilenceFailsTheBoard)
{
    if (!udp_rig_available())
        GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_TRUE(start(sample_package()));
    auto started = std::chrono::steady_clock::now();
    std::map<int, Outcome> outcomes = flash_boards(5, [](size_t index, devsim::Board& board) {
        devsim::UdpFaults& faults = board.udp().faults();
        if (index == 0)
            faults.drop_received = {3, 40, 41};   // the host sends those again
        if (index == 1)
            faults.drop_answers = {5, 20};        // the host asks again, the device repeats itself
        if (index == 2)
            faults.duplicate_answers = {2, 7, 30, 31, 90};  // the host drops the copies
        if (index == 3)
            board.fastboot().stall_at("flash:bootloader");
        if (index == 4) {
            // A "0.5" board whose link falls silent in the middle of an image's unframed data.
            board.fastboot().set_var("version", "0.5");
            board.link().silent_when([](const devsim::LinkDevice& link) { return link.data_bytes_received() > 100000; });
        }
    }, NETIF, std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), 5u);
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE("board " + std::to_string(index));
        EXPECT_EQ(outcomes[index].status, OVRIX_STATUS_SUCCEEDED);
        expect_partitions(board(static_cast<size_t>(index)).fastboot(), images);
    }
    EXPECT_GE(board(1).udp().duplicates_seen(), 2u);
    // A silent board fails once its link time-out (6 x 1500 ms) has passed.
    EXPECT_EQ(outcomes[3].status, OVRIX_STATUS_FAILED "status read failed (target reported error: no response)");
    EXPECT_EQ(outcomes[4].status.rfind(OVRIX_STATUS_FAILED, 0), 0u) << outcomes[4].status;
    // The link's silence answers the waiting transfer.
    EXPECT_NE(outcomes[4].status.find("target reported error: no response"), std::string::npos)
        << outcomes[4].status << board_log(4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    stop();
}

// Runs a shell command; its standard output, and its error output apart.
std::string shell(const std::string& command, std::string* errors = nullptr)
{
    ScratchFolder scratch("ovrix-e2e-shell-");
    std::string error_file = scratch.file("errors");
    std::string output;
    FILE* pipe = popen((command + " 2>" + error_file).c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    std::ifstream in(error_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (errors)
        *errors = text;
    return output;
}

size_t line_count(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs a test body in a folder of its own (the engine writes "ovrix.pcap"
// and "upload/" into its working directory).
class WorkingFolder {
public:
    WorkingFolder() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(folder.path()); }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }
    TempFolder folder;

private:
    std::filesystem::path previous_;
};

TEST_F(DownloadEndToEnd, CaptureShowsNeighbourDiscoveryAndFastbootBothWays)
{
    if (!udp_rig_available() || std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, /dev/net/tun and tshark";
    WorkingFolder work;
    // An earlier capture, also reachable under another name: it stays as it was.
    work.folder.write("ovrix.pcap", Bytes(100, 0xab));
    ASSERT_EQ(link("ovrix.pcap", "earlier.pcap"), 0);
    ASSERT_TRUE(start(sample_package(), {}, R"({"baudRate": 921600, "usbOnly": true, "dumpEnable": true})"));
    std::map<int, Outcome> outcomes = flash_boards(2, [](size_t index, devsim::Board& board) {
        if (index == 1)
            board.fastboot().stall_at("flash:system");
    }, NETIF, std::chrono::seconds(60));
    EXPECT_EQ(outcomes[0].status, OVRIX_STATUS_SUCCEEDED);
    EXPECT_EQ(outcomes[1].status.rfind(OVRIX_STATUS_FAILED, 0), 0u);
    stop();

    std::ifstream earlier("earlier.pcap", std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>()), Bytes(100, 0xab));
    struct stat info{};
    ASSERT_EQ(stat("ovrix.pcap", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string errors;
    std::string all = shell("tshark -r ovrix.pcap", &errors);
    // Only tshark's own notice about running as root may be there.
    std::string root_notice = "Running as user \"root\" and group \"root\". This could be dangerous.\n";
    if (errors.rfind(root_notice, 0) == 0)
        errors.erase(0, root_notice.size());
    EXPECT_EQ(errors, "");
    EXPECT_GT(line_count(all), 100u);
    const char* checksums = "tshark -r ovrix.pcap -o udp.check_checksum:TRUE ";
    // ICMPv6 checksums are checked by default; the filters below show the
    // prefix works, so an empty answer here means no bad checksum.
    EXPECT_EQ(shell(std::string(checksums) + "-Y 'udp.checksum.status == 2 || icmpv6.checksum.status == 2'"), "");
    EXPECT_GE(line_count(shell(std::string(checksums) + "-Y 'icmpv6.checksum.status == 1'")), 2u);
    EXPECT_GT(line_count(shell(std::string(checksums) + "-Y 'udp.checksum.status == 1 && udp.dstport == 5554'")), 10u);
    EXPECT_GT(line_count(shell(std::string(checksums) + "-Y 'udp.checksum.status == 1 && udp.srcport == 5554'")), 10u);
    EXPECT_GE(line_count(shell("tshark -r ovrix.pcap -Y 'icmpv6.type == 135'")), 1u);
    EXPECT_GE(line_count(shell("tshark -r ovrix.pcap -Y 'icmpv6.type == 136'")), 1u);
    // The made-up answer to the silent board, with a valid checksum too.
    EXPECT_GE(line_count(shell(std::string(checksums) +
                               "-Y 'udp.checksum.status == 1 && udp.srcport == 5554 && frame contains \"no response\"'")),
              1u);
}

Bytes file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Boards over both link kinds read their storage back at once, each into
// its own folder; boards that send the wrong amount fail alone.
TEST_F(DownloadEndToEnd, UploadsOfManyBoardsLandInTheirOwnFolders)
{
    if (!udp_rig_available())
        GTEST_SKIP() << "needs root and /dev/net/tun";
    WorkingFolder work;
    TempFolder folder;
    ASSERT_TRUE(start_upload_of_all(folder));
    Bytes table_bytes = make_table(json_of(R"({"layout": "BTPB", "entries": [
        {"name": "all", "type": "group", "start": 0, "size": 2621440, "vstart": -1, "vsize": -1},
        {"name": "a1", "type": "area", "start": 0, "size": 2097152, "vstart": -1, "vsize": -1},
        {"name": "boot", "type": "raw", "start": 4096, "size": 36864, "vstart": -1, "vsize": -1},
        {"name": "a2", "type": "area", "start": 2097152, "size": 524288, "vstart": -1, "vsize": -1},
        {"name": "data", "type": "ext4", "start": 256, "size": 32512, "vstart": -1, "vsize": -1}]})"));
    constexpr size_t BOARDS = 6;
    const int too_much = 4;  // a UDP board: more than the room overflows its read
    const int too_little = 2;  // a framed board: the missing bytes never come
    std::vector<Bytes> storage;
    for (size_t i = 0; i < BOARDS; ++i)
        storage.push_back(image_pattern(0x280000, static_cast<uint32_t>(10 + i), false));
    for (size_t i = 0; i < BOARDS; ++i) {
        auto b = rack.add(i < 3 ? devsim::LinkDeviceKind::SMUX : NETIF);
        b->fastboot().set_storage(storage[i], table_bytes);
        if (i == 1)
            b->smux_port().set_raw_upload(true);
        if (static_cast<int>(i) == too_much)
            b->fastboot().upload_size_error(10);
        if (static_cast<int>(i) == too_little)
            b->fastboot().upload_size_error(-10);
    }
    std::map<int, Outcome> outcomes = flash_boards(0, {}, NETIF, std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), BOARDS);
    std::set<int> orders;
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        if (index == too_much || index == too_little) {
            EXPECT_EQ(outcome.status.rfind(OVRIX_STATUS_FAILED, 0), 0u) << outcome.status;
            EXPECT_GT(outcome.status.size(), 6u);
            continue;
        }
        EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
        orders.insert(outcome.order);
        std::filesystem::path mine = std::filesystem::path("upload") / std::to_string(outcome.order);
        const Bytes& bytes = storage[static_cast<size_t>(index)];
        EXPECT_TRUE(file_bytes(mine / "a1.area") == Bytes(bytes.begin(), bytes.begin() + 0x200000));
        EXPECT_TRUE(file_bytes(mine / "a2.area") == Bytes(bytes.begin() + 0x200000, bytes.end()));
        EXPECT_TRUE(file_bytes(mine / "boot.raw") == Bytes(bytes.begin() + 0x1000, bytes.begin() + 0xa000));
        EXPECT_TRUE(file_bytes(mine / "data.ext4") ==
                    Bytes(bytes.begin() + 0x200100, bytes.begin() + 0x208000));
    }
    EXPECT_EQ(orders.size(), BOARDS - 2);
    stop();
}

// Raw images of lengths that are no whole number of 4 KiB blocks, through
// the serial link's limit of 256 KiB: each reaches the board as it is, with
// zeros to its last block.
TEST_F(DownloadEndToEnd, OddSizedRawImagesReachTheBoardWholeThroughPiecesOfTheLimit)
{
    TempFolder folder;
    const size_t sizes[] = {1, 4095, 4097, 262145, 262145 + 7, 600001};
    std::map<std::string, std::string> expected;
    Json::Value commands(Json::arrayValue);
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string partition = "p" + std::to_string(i);
        Bytes image = image_pattern(sizes[i], static_cast<uint32_t>(20 + i), i + 1 == std::size(sizes));
        expected[partition] = std::string(image.begin(), image.end());
        commands.append(flash_command(partition, partition + ".img", 10));
        files.emplace_back(partition + ".img", folder.write(partition + ".img", image));
    }
    ASSERT_TRUE(start(release_package(folder, commands, [&](Json::Value& recipe) {
        for (const auto& [name, file] : files) {
            Json::Value entry;
            entry["name"] = name;
            entry["file"] = file;
            recipe["entries"].append(entry);
        }
    })));
    std::map<int, Outcome> outcomes = flash_boards(2, [](size_t index, devsim::Board& board) {
        if (index == 1)
            board.fastboot().set_var("version", "0.6");
    });
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
        devsim::FastbootDevice& device = board(static_cast<size_t>(index)).fastboot();
        expect_partitions(device, expected);
        // The three largest go in more than one piece.
        std::vector<std::string> seen = device.commands();
        for (const char* split : {"flash:p3", "flash:p4", "flash:p5"})
            EXPECT_GE(std::count(seen.begin(), seen.end(), split), 2) << split;
    }
    stop();
}

// Over link frames too, framed and raw: a board that sends more than it
// announced fails with the reason UDP gives, and its file holds nothing of
// the stage that ran over.
TEST_F(DownloadEndToEnd, OverlongUploadsOverLinkFramesFailTheirBoard)
{
    WorkingFolder work;
    TempFolder folder;
    ASSERT_TRUE(start_upload_of_all(folder));
    Bytes table_bytes = make_table(json_of(R"({"layout": "BTPB", "entries": [
        {"name": "all", "type": "group", "start": 0, "size": 2621440, "vstart": -1, "vsize": -1},
        {"name": "a1", "type": "area", "start": 0, "size": 2097152, "vstart": -1, "vsize": -1},
        {"name": "a2", "type": "area", "start": 2097152, "size": 524288, "vstart": -1, "vsize": -1}]})"));
    struct OverlongCase {
        bool raw;
        int64_t extra;
        bool stages_only;
    };
    const std::vector<OverlongCase> cases = {
        {false, 0, false}, {false, 10, true}, {true, 10, true}, {false, 10, false}, {true, 1500, false}};
    const Bytes storage = image_pattern(0x280000, 3, false);
    std::map<int, Outcome> outcomes = flash_boards(cases.size(), [&](size_t index, devsim::Board& board) {
        board.fastboot().set_storage(storage, table_bytes);
        board.smux_port().set_raw_upload(cases[index].raw);
        board.fastboot().upload_size_error(cases[index].extra, cases[index].stages_only);
    }, devsim::LinkDeviceKind::SMUX, std::chrono::seconds(60));
    ASSERT_EQ(outcomes.size(), cases.size());
    for (const auto& [index, outcome] : outcomes) {
        const OverlongCase& c = cases[static_cast<size_t>(index)];
        SCOPED_TRACE("board " + std::to_string(index));
        std::filesystem::path mine = std::filesystem::path("upload") / std::to_string(outcome.order);
        if (c.extra == 0) {
            EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
            EXPECT_TRUE(file_bytes(mine / "a1.area") == Bytes(storage.begin(), storage.begin() + 0x200000));
            continue;
        }
        EXPECT_EQ(outcome.status,
                  OVRIX_STATUS_FAILED "data read failure (receive overflow, target sent too much fastboot data)");
        EXPECT_EQ(std::filesystem::exists(mine / "a1.area"), c.stages_only);
        if (c.stages_only) {
            EXPECT_EQ(std::filesystem::file_size(mine / "a1.area"), 0u);
        }
        EXPECT_FALSE(std::filesystem::exists(mine / "a2.area"));
    }
    stop();
}

// A boot ROM version written as a number names the image's entry the same
// way at load and on the device.
TEST_F(DownloadEndToEnd, NumericBootRomVersionLoadsAndBootsItsImage)
{
    TempFolder folder;
    Json::Value commands(Json::arrayValue);
    commands.append(json_of(R"({"command": "boot", "image": "boot.img", "version-bootrom": 2022, "group": ""})"));
    ASSERT_TRUE(start(release_package(folder, commands, [](Json::Value& recipe) {
        for (Json::Value& entry : recipe["entries"])
            if (entry["name"] == "boot.img")
                entry["name"] = "2022/boot.img";
    })));
    std::map<int, Outcome> outcomes =
        flash_boards(1, [](size_t, devsim::Board& board) { board.fastboot().set_var("version-bootrom", "2022"); });
    EXPECT_EQ(outcomes[0].status, OVRIX_STATUS_SUCCEEDED);
    EXPECT_TRUE(board(0).fastboot().last_download("boot") == boot_image());
    stop();
}

// An image whose bytes do not match their CRC-32 never reaches a device.
TEST_F(DownloadEndToEnd, CorruptedImageFailsTheBoardBeforeItIsSent)
{
    TempFolder folder;
    ASSERT_TRUE(start(release_package(folder, Json::nullValue, [](Json::Value& recipe) {
        for (Json::Value& entry : recipe["entries"])
            if (entry["name"] == "boot.img")
                entry["compress"] = false;
        recipe["broken"]["flip_byte"] = json_of(R"({"name": "boot.img", "offset": 1000})");
    })));
    std::map<int, Outcome> outcomes = flash_boards(1);
    EXPECT_EQ(outcomes[0].status.rfind(
                  OVRIX_STATUS_FAILED "failed to extract 'boot.img': its bytes do not match their CRC-32 (0x", 0),
              0u)
        << outcomes[0].status;
    EXPECT_EQ(board(0).fastboot().partitions().count("boot"), 0u);
    stop();
}

// The package that the engine generates from the sample release tree.
TEST_F(DownloadEndToEnd, TwentyBoardsTakeThePackageGeneratedFromTheSampleTree)
{
    ASSERT_TRUE(start(sample_package()));
    ASSERT_EQ(images.size(), 3u);  // bootloader and system raw, data sparse and of automatic size
    std::map<int, Outcome> outcomes = flash_boards(20, [](size_t index, devsim::Board& board) {
        if (index % 2 == 1)
            board.fastboot().set_var("version", "0.6");
    });
    ASSERT_EQ(outcomes.size(), 20u);
    std::string flasher = read_file_bytes(sample->tree.path("images/2021.10.16/flasher.bin"));
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
        EXPECT_EQ(outcome.progress, 100);
        devsim::FastbootDevice& device = board(static_cast<size_t>(index)).fastboot();
        expect_partitions(device, images);
        EXPECT_EQ(device.erased(), std::set<std::string>{"env"});
        Bytes called = device.last_download("call");
        EXPECT_TRUE(std::string(called.begin(), called.end()) == flasher);
        EXPECT_EQ(device.progress_total(), 17080320u);
    }
    stop();
}

// The secure-boot product of the sample tree: its keys generated into the
// tree first, then its package (FIP with certificates, public-key and fuse
// images) generated and flashed.
TEST_F(DownloadEndToEnd, EightBoardsTakeTheSecureProductAfterItsKeysAreGenerated)
{
    ReleaseTree tree;
    tree.add_sample(4);
    Json::Value keygen;
    keygen["path"] = tree.root();
    keygen["keyAlg"] = "rsa";
    ASSERT_EQ(api.release_keygen(Json::FastWriter().write(keygen).c_str()), 0);
    ASSERT_EQ(next_event(OVRIX_EVENT_RELEASE_KEYGEN), release_json(R"({"event": 11})"));
    Json::Value args;
    args["path"] = tree.root();
    args["product"] = "secure";
    args["variant"] = "std";
    args["output"] = tree.beside("secure.zip");
    ASSERT_EQ(api.release_generate(Json::FastWriter().write(args).c_str()), 0);
    ASSERT_EQ(next_event(OVRIX_EVENT_RELEASE_GENERATE), release_json(R"({"event": 8})"));
    ASSERT_TRUE(start(tree.beside("secure.zip")));

    ReleaseTree unpacked;
    ASSERT_EQ(std::system(("cd '" + unpacked.root() + "' && unzip -q '" + tree.beside("secure.zip") + "'").c_str()), 0);
    const std::map<std::string, std::string> flashes = {
        {"fip", "fip.bin"}, {"fwcerts", "fwcerts.bin"}, {"cp", "cp.bin"}, {"rotpk", "rotpk.bin"}, {"system", "system.img"}};
    std::string fuse = read_file_bytes(unpacked.path("fuse.bin"));
    std::map<int, Outcome> outcomes = flash_boards(8, [](size_t, devsim::Board& board) {
        board.fastboot().set_var("product", "secure");
    });
    ASSERT_EQ(outcomes.size(), 8u);
    for (const auto& [index, outcome] : outcomes) {
        SCOPED_TRACE("board " + std::to_string(index));
        EXPECT_EQ(outcome.status, OVRIX_STATUS_SUCCEEDED) << board_log(index);
        devsim::FastbootDevice& device = board(static_cast<size_t>(index)).fastboot();
        auto partitions = device.partitions();
        for (const auto& [partition, file] : flashes) {
            std::string image = read_file_bytes(unpacked.path(file));
            std::string bytes(partitions[partition].begin(), partitions[partition].end());
            ASSERT_EQ(bytes.size(), (image.size() + 4095) / 4096 * 4096) << partition;
            EXPECT_EQ(sha256_hex(bytes.substr(0, image.size())), sha256_hex(image)) << partition;
        }
        EXPECT_EQ(device.erased(), std::set<std::string>{"data"});
        // The fuse image as generated, but for the random block the download side fills in.
        Bytes last = device.last_download("fuse");
        std::string fused(last.begin(), last.end());
        ASSERT_EQ(fused.size(), fuse.size());
        EXPECT_EQ(fused.substr(0, 32), fuse.substr(0, 32));
        EXPECT_EQ(fused.substr(64), fuse.substr(64));
    }
    stop();
}

// Boards that the stop takes off-line while they flash end with the stop as
// their reason, then go offline.
TEST_F(DownloadEndToEnd, StopEndsRunningBoardsWithTheStopAsTheirReason)
{
    ASSERT_TRUE(start(sample_package()));
    constexpr size_t COUNT = 3;
    for (size_t i = 0; i < COUNT; ++i) {
        auto added = rack.add();
        added->fastboot().set_var("product", "demo");
        added->fastboot().stall_at("flash:bootloader");
    }
    rack.plug_all();
    // Each board waits, unanswered, in the middle of its download.
    auto waiting = [&] {
        size_t n = 0;
        for (size_t i = 0; i < COUNT; ++i) {
            std::vector<std::string> commands = board(i).fastboot().commands();
            n += !commands.empty() && commands.back() == "flash:bootloader";
        }
        return n;
    };
    enable_until([&] { return waiting() == COUNT; });
    ASSERT_EQ(waiting(), COUNT);
    stop();
    std::map<int, Outcome> stopped = outcomes();
    for (size_t index = 0; index < COUNT; ++index) {
        int i = static_cast<int>(index);
        EXPECT_EQ(stopped[i].status, OVRIX_STATUS_STOPPED) << board_log(i);
        std::string last;
        for (const HostEvent& e : log.snapshot())
            if (e.json["locationInfo"].asString() == devsim::BoardRack::location_of(index) && e.json.isMember("status"))
                last = e.json["status"].asString();
        EXPECT_EQ(last, OVRIX_STATUS_OFFLINE) << index;
    }
}

// Boards enabled together open together; a stop that comes while their
// opens are on their way takes each one down once it has opened, and ends.
TEST_F(DownloadEndToEnd, StopWhileManyPortsOpenEndsTheSession)
{
    ASSERT_TRUE(start(sample_package()));
    constexpr size_t COUNT = 6;
    for (size_t i = 0; i < COUNT; ++i)
        rack.add()->fastboot().set_var("product", "demo");
    rack.plug_all();
    std::vector<std::string> paths;
    log.wait_for([&](const HostEvent& e) {
        if (e.json["event"].asInt() == OVRIX_EVENT_DEVICE_NEW && rack.index_of(e.json["locationInfo"].asString()) >= 0)
            paths.push_back(e.json["path"].asString());
        return paths.size() == COUNT;
    });
    ASSERT_EQ(paths.size(), COUNT);
    for (const std::string& path : paths)
        ASSERT_EQ(api.download_enable_device(path_argument(path).c_str()), 0);
    stop();
}

// The stop takes the boards whose open failed offline; the last of them ends
// the stop while its record is still being updated.
TEST_F(DownloadEndToEnd, StopAfterFailedOpensEndsTheSession)
{
    ASSERT_TRUE(start(sample_package(), {}, R"({"usbOnly": true})"));
    std::map<int, Outcome> failed_opens = flash_boards(3);
    ASSERT_EQ(failed_opens.size(), 3u);
    for (const auto& [index, outcome] : failed_opens)
        EXPECT_EQ(outcome.status, OVRIX_STATUS_OPEN_FAILED) << index;
    stop();
    for (size_t index = 0; index < 3; ++index) {
        std::string last;
        for (const HostEvent& e : log.snapshot())
            if (e.json["locationInfo"].asString() == devsim::BoardRack::location_of(index) && e.json.isMember("status"))
                last = e.json["status"].asString();
        EXPECT_EQ(last, OVRIX_STATUS_OFFLINE) << index;
    }
}

}  // namespace
