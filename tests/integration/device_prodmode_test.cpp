// Production mode through the real library, as a host sees it.
#include "devsim/board_rack.h"
#include "devsim/devsim.h"
#include "support/ovrix_host.h"
#include "unit/download/package_fixture.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Each test gets its own engine, testbed, board rack and event log; SetUp skips the test when the
// testbed cannot run, and TearDown shuts the engine down.
class ProductionMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        // Init must succeed before the callback is registered, because EventLog::callback is how
        // the engine's events reach log.
        ASSERT_EQ(api.engine_init(), 0);
        api.engine_register_cb(EventLog::callback, 0);
    }
    void TearDown() override { api.engine_exit(); }

    // Returns the first logged event for that location with that status; tests treat a null json
    // as not having seen it in time.
    HostEvent wait_status(const std::string& location, const std::string& status)
    {
        return log.wait_for([&](const HostEvent& e) {
            return e.json["locationInfo"].asString() == location && e.json["status"].asString() == status;
        });
    }
    size_t count(int code)
    {
        // Counts only events already in the snapshot and never waits, so a caller first waits for
        // some later event before counting.
        size_t n = 0;
        for (const HostEvent& e : log.snapshot())
            n += e.json["event"].asInt() == code ? 1 : 0;
        return n;
    }
    // The board's first final status ("" on time-out).
    std::string final_status(size_t board)
    {
        // Waits up to 30 seconds for the first event at the board's location whose status is
        // final, so any status logged after it does not change the result.
        std::string location = devsim::BoardRack::location_of(board);
        return log
            .wait_for([&](const HostEvent& e) {
                return e.json["locationInfo"].asString() == location && is_final_status(e.json["status"].asString());
            }, std::chrono::seconds(30))
            .json["status"]
            .asString();
    }
    // The engine's log lines about a board, without time and tag.
    std::vector<std::string> board_lines(size_t board)
    {
        std::vector<std::string> lines;
        // Keeps only system-log events at the board's location, in the order they were logged.
        for (const HostEvent& e : log.snapshot())
            if (e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG &&
                e.json["locationInfo"].asString() == devsim::BoardRack::location_of(board))
                lines.push_back(strip_log_prefix(e.json["message"].asString()));
        return lines;
    }
    bool board_says(size_t board, const std::string& start)
    {
        // rfind(start, 0) == 0 is a prefix test: "BOARD_ID: PROD-7\n" matches only a line that
        // begins with exactly that text, newline included.
        for (const std::string& line : board_lines(board))
            if (line.rfind(start, 0) == 0)
                return true;
        return false;
    }

    // Members are built in declaration order, so bed exists before rack is constructed over it.
    devsim::Testbed bed;
    devsim::BoardRack rack{bed};
    const OvrixApi& api = ovrix_api();
    EventLog log;
};

// Builds the description of one USB port for bed.plug from its vendor and product ids, interface
// name and bus location.
devsim::UsbPort usb(int vendor, int product, const std::string& interface, const std::string& location)
{
    devsim::UsbPort port;
    port.vendor_id = vendor;
    port.product_id = product;
    port.interface_name = interface;
    port.location = location;
    return port;
}

TEST_F(ProductionMode, StartAndStopWithoutDevices)
{
    ASSERT_EQ(api.prodmode_start(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_PRODMODE_START).json.isNull());
    ASSERT_EQ(api.prodmode_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_PRODMODE_STOP).json.isNull());

    // A stop with nothing running only logs.
    ASSERT_EQ(api.prodmode_stop(), 0);
    // The trainings request serves as a marker: once its event is in, any event the second stop
    // sent has been logged, so a count of 1 shows the second stop sent none.
    ASSERT_EQ(api.download_get_trainings(), 0);
    log.wait_for_event(OVRIX_EVENT_DOWNLOAD_GET_TRAININGS);
    EXPECT_EQ(count(OVRIX_EVENT_PRODMODE_STOP), 1u);
}

TEST_F(ProductionMode, StopWithIdleKnownDeviceReportsAtOnce)
{
    ASSERT_EQ(api.prodmode_start(), 0);
    // A port with this vendor and product id but a non-boot interface name still becomes a device
    // at 1-2 and goes online.
    bed.plug(usb(0x2ECC, 0x3017, "Other Port", "1-2"));
    // The failure message gathers the text of every event logged so far.
    ASSERT_FALSE(wait_status("1-2", OVRIX_STATUS_ONLINE).json.isNull()) << [&] {
        std::string all;
        for (const HostEvent& e : log.snapshot())
            all += e.text;
        return all;
    }();
    ASSERT_EQ(api.prodmode_stop(), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_PRODMODE_STOP).json.isNull());
}

TEST_F(ProductionMode, BootPortsAreEnabledAtOnceAndTaggedInTheLog)
{
    ASSERT_EQ(api.prodmode_start(), 0);
    log.wait_for_event(OVRIX_EVENT_PRODMODE_START);
    // Only the third port, with this vendor id and the boot-port interface name, may become a
    // device; the loop at the end requires every device event to be at 2-3.
    auto other_vendor = bed.plug(usb(0x1234, 0x0001, "Serial", "2-1"));
    auto modem = bed.plug(usb(0x2C7C, 0x0125, "Modem AT Port", "2-2"));
    auto boot = bed.plug(usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", "2-3"));

    HostEvent connecting = wait_status("2-3", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(connecting.json.isNull());
    // A boot port is enabled without any download_enable_device call and gets order 1 as the first
    // device.
    EXPECT_TRUE(connecting.json["enabled"].asBool());
    EXPECT_EQ(connecting.json["order"].asInt(), 1);

    // The lines of its open carry its location, and its port after the time.
    auto is_device_line = [](const HostEvent& e) {
        return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG && e.json["locationInfo"].asString() == "2-3";
    };
    ASSERT_FALSE(log.wait_for(is_device_line).json.isNull());
    // The whole message must match, for example "12:03:45.678 <node> opening port\n" with
    // boot->node() between the angle brackets, and a single trailing newline, since . does not
    // match a newline.
    std::regex tagged("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} <" + boot->node() + "> .*\n");
    for (const HostEvent& e : log.snapshot()) {
        if (is_device_line(e)) {
            EXPECT_TRUE(std::regex_match(e.json["message"].asString(), tagged)) << e.text;
        }
    }

    // Bad input changes nothing.
    EXPECT_EQ(api.download_enable_device(R"({"path":"/dev/ttyNone"})"), 0);
    api.download_enable_device(R"({"path":[7]})");
    EXPECT_EQ(api.download_config_trainings(R"({"not":"an array"})"), 0);

    ASSERT_EQ(api.download_get_trainings(), 0);
    Json::Value trainings = log.wait_for_event(OVRIX_EVENT_DOWNLOAD_GET_TRAININGS).json;
    // Exactly one training, the boot port at 2-3 with order 1, shows that none of the bad input
    // took effect.
    ASSERT_EQ(trainings["trainings"].size(), 1u);
    EXPECT_EQ(trainings["trainings"][0]["locationInfo"].asString(), "2-3");
    EXPECT_EQ(trainings["trainings"][0]["order"].asInt(), 1);
    for (const HostEvent& e : log.snapshot()) {
        int code = e.json["event"].asInt();
        if (code == OVRIX_EVENT_DEVICE_NEW || code == OVRIX_EVENT_DEVICE_CHANGE) {
            EXPECT_EQ(e.json["locationInfo"].asString(), "2-3") << e.text;
        }
    }
    // The engine exits with the port still open.
}

// What a production-mode board is asked: the identity query, then `rest`.
std::vector<std::string> identity_then(std::initializer_list<std::string> rest)
{
    // The four getvar queries, in this order, come before whatever the run sends next.
    std::vector<std::string> asked = {"getvar:version", "getvar:version-bootrom", "getvar:platform",
                                      "getvar:boardid"};
    asked.insert(asked.end(), rest);
    return asked;
}

// Without a package every board runs the identity query and "complete", and
// ends with what its run gives: a board that refuses a query fails with the
// board's reason, and nothing more is asked of it.
TEST_F(ProductionMode, BoardsRunTheIdentityQueryAndCompleteWithoutAPackage)
{
    ASSERT_EQ(api.prodmode_start(), 0);
    log.wait_for_event(OVRIX_EVENT_PRODMODE_START);
    // Board 0 answers boardid with PROD-7, which the engine logs as "BOARD_ID: PROD-7"; board 1
    // refuses getvar:platform.
    rack.add()->fastboot().set_var("boardid", "PROD-7");
    rack.add()->fastboot().fail_command("getvar:platform", "no platform here");
    rack.plug_all();

    EXPECT_EQ(final_status(0), OVRIX_STATUS_SUCCEEDED);
    EXPECT_EQ(rack.boards()[0]->fastboot().commands(), identity_then({"complete"}));
    EXPECT_TRUE(board_says(0, "processing command [get bootrom info]"));
    EXPECT_TRUE(board_says(0, "BOARD_ID: PROD-7\n"));
    EXPECT_TRUE(board_says(0, "all finished. total time: "));

    // Adjacent string literals join, so the status is the failed prefix followed by the board's
    // refusal with "remote: " in front.
    EXPECT_EQ(final_status(1), OVRIX_STATUS_FAILED "remote: no platform here");
    // The run stops at the refused query: boardid and complete are never sent to board 1.
    EXPECT_EQ(rack.boards()[1]->fastboot().commands(),
              (std::vector<std::string>{"getvar:version", "getvar:version-bootrom", "getvar:platform"}));
    EXPECT_TRUE(board_says(1, "processing command [get bootrom info]"));
    EXPECT_FALSE(board_says(1, "BOARD_ID: "));
    EXPECT_FALSE(board_says(1, "all finished. total time: "));
    EXPECT_FALSE(log.has_log("no release package is loaded"));
}

// A board that speaks fastboot over UDP is run the same way.
TEST_F(ProductionMode, ABoardReachedOverUdpRunsTheIdentityQueryToo)
{
    if (!devsim::NetNamespace::available())
        GTEST_SKIP() << "needs root and /dev/net/tun";
    ASSERT_EQ(api.prodmode_start(), 0);
    log.wait_for_event(OVRIX_EVENT_PRODMODE_START);
    // The board is reached over a network interface rather than through rack.add's default link
    // kind.
    rack.add(devsim::LinkDeviceKind::NETIF);
    rack.plug_all();

    EXPECT_EQ(final_status(0), OVRIX_STATUS_SUCCEEDED);
    EXPECT_EQ(rack.boards()[0]->fastboot().commands(), identity_then({"complete"}));
}

// A package loaded while production mode runs is not prepared: its plan is not
// run, and no board reads from it.
TEST_F(ProductionMode, APackageOnlyLoadedIsNotRun)
{
    ASSERT_EQ(api.prodmode_start(), 0);
    log.wait_for_event(OVRIX_EVENT_PRODMODE_START);
    ASSERT_EQ(api.download_init(path_argument(make_package(good_package_recipe())).c_str()), 0);
    // The init event carries "commands", so the package loaded, yet the board below is asked only
    // the identity query and complete.
    ASSERT_TRUE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT).json.isMember("commands"));
    rack.add();
    rack.plug_all();

    EXPECT_EQ(final_status(0), OVRIX_STATUS_SUCCEEDED);
    EXPECT_EQ(rack.boards()[0]->fastboot().commands(), identity_then({"complete"}));
}

// Production mode started over a running download session (nothing stops a
// host from doing so) finds the session's prepared plan standing: its boards
// run that plan.
TEST_F(ProductionMode, APreparedPlanIsRunAsItStands)
{
    Json::Value recipe = good_package_recipe();
    // Replaces the first entry's json with a one-step plan, erase all, so its effect is easy to
    // spot among the board's commands.
    recipe["entries"][0]["json"] = json_of(R"([{"command": "erase", "partition": "all", "group": ""}])");
    ASSERT_EQ(api.download_init(path_argument(make_package(recipe)).c_str()), 0);
    ASSERT_TRUE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT).json.isMember("commands"));
    // download_start before prodmode_start leaves a prepared plan standing for production mode to
    // find.
    ASSERT_EQ(api.download_start(R"({"baudRate": 115200, "usbOnly": true, "dumpEnable": false})"), 0);
    ASSERT_FALSE(log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START).json.isNull());
    ASSERT_EQ(api.prodmode_start(), 0);
    log.wait_for_event(OVRIX_EVENT_PRODMODE_START);
    rack.add();
    rack.plug_all();

    EXPECT_EQ(final_status(0), OVRIX_STATUS_SUCCEEDED);
    // erase:all sits between the identity query and complete, showing that the board ran the
    // prepared plan.
    EXPECT_EQ(rack.boards()[0]->fastboot().commands(), identity_then({"erase:all", "complete"}));
}

}  // namespace
