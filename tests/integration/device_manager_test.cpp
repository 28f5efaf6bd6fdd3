// Which ports the device manager takes, and the events a host sees for them.
#include "integration/device_engine.h"

#include "device/device_arrivals.h"
#include "device/device_record.h"
#include "platform/serial_io.h"

#include <ovrix.h>
#include <ovrix_texts.h>

namespace {

using devsim::UsbPort;

// Builds a simulated USB port from the four fields these tests vary. The rest keep devsim's
// defaults.
UsbPort usb(int vendor, int product, const std::string& interface, const std::string& location)
{
    UsbPort port;
    port.vendor_id = vendor;
    port.product_id = product;
    port.interface_name = interface;
    port.location = location;
    return port;
}

// Taken under every setting and never enabled without the host: handled
// after any port plugged before it, so it marks the end of the queue.
UsbPort sentinel()
{
    // The tests wait for 9-9 ONLINE as proof that every earlier arrival was handled.
    return usb(0x2ECC, 0x3017, "Sentinel", "9-9");
}

// One port under one pair of settings, with the expected result: taken means any device event
// appears, and auto_enabled means a CONNECTING change follows the NEW one.
struct ClassifyCase {
    const char* name;
    UsbPort port;
    bool usb_only;
    bool at_fallback;
    bool taken;
    bool auto_enabled;
};

// Cleared ids and location make it a non-USB serial port. Its events then use a location built
// from its node.
UsbPort plain_serial()
{
    UsbPort port;
    port.vendor_id = 0;
    port.product_id = 0;
    port.location.clear();
    return port;
}

// Columns after the port: usb_only, at_fallback, taken, auto_enabled. For example,
// OtherVendorUsbOnlyOff is taken but not enabled, while the same port with usb_only on gives no
// event at all.
const ClassifyCase CLASSIFY_CASES[] = {
    {"BootPort", usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", "1-1"), true, false, true, true},
    {"BootPortWithoutDescription", usb(0x2ECC, 0x3004, "", "1-1"), true, false, true, true},
    {"BootIdsOtherDescription", usb(0x2ECC, 0x3017, "Other Port", "1-1"), true, false, true, false},
    {"ZaphOtherProductAtOff", usb(0x2ECC, 0x1234, "Modem AT Port", "1-1"), false, false, false, false},
    {"ZaphOtherProductAtOn", usb(0x2ECC, 0x1234, "Modem AT Port", "1-1"), true, true, true, true},
    {"ZaphOtherProductNoAtOn", usb(0x2ECC, 0x1234, "Modem Port", "1-1"), true, true, true, false},
    {"QuectelAtPortAtOn", usb(0x2C7C, 0x0125, "Quectel AT Port", "1-1"), true, true, true, true},
    {"QuectelNoAtAtOn", usb(0x2C7C, 0x0125, "Quectel Modem", "1-1"), false, true, false, false},
    {"QuectelAtPortAtOffNoRecord", usb(0x2C7C, 0x0125, "Quectel AT Port", "1-1"), false, false, false, false},
    {"SimcomAtPortAtOn", usb(0x1E0E, 0x9001, "SimCom AT Port", "1-1"), true, true, true, true},
    {"SimcomAtPortAtOff", usb(0x1E0E, 0x9001, "SimCom AT Port", "1-1"), false, false, false, false},
    {"SimcomNoAtAtOn", usb(0x1E0E, 0x9001, "SimCom Modem", "1-1"), false, true, false, false},
    {"OtherVendorUsbOnlyOff", usb(0x1234, 0x5678, "Serial", "1-1"), false, false, true, false},
    {"OtherVendorUsbOnlyOn", usb(0x1234, 0x5678, "Serial", "1-1"), true, false, false, false},
    {"PlainSerialUsbOnlyOff", plain_serial(), false, false, true, false},
    {"PlainSerialUsbOnlyOn", plain_serial(), true, false, false, false},
};

// Runs ArrivalGivesTheEventsOfItsClass once per CLASSIFY_CASES row, with the name as the test
// suffix.
class Classification : public DeviceEngine, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classification, ArrivalGivesTheEventsOfItsClass)
{
    const ClassifyCase& c = GetParam();
    // Auto-enable is always on here, so whether a port gets enabled depends only on its class.
    start(download_settings(c.usb_only, c.at_fallback, true));
    auto device = bed.plug(c.port);
    // The sentinel is plugged after the port under test, so a port that is not taken can still be
    // shown to have been handled.
    bed.plug(sentinel());
    ASSERT_FALSE(wait_status("9-9", OVRIX_STATUS_ONLINE).isNull());
    // For a port with no location, substr(5) drops the first five characters of the node. A node
    // /dev/ttyX1 gives tty:ttyX1.
    std::string location = c.port.location.empty() ? "tty:" + device->node().substr(5) : c.port.location;
    if (c.auto_enabled) {
        ASSERT_FALSE(wait_status(location, OVRIX_STATUS_CONNECTING).isNull());
    }
    // Flushes the auto-enable change, and anything else posted, before counting.
    settle();

    std::vector<Json::Value> events = device_events(location);
    if (!c.taken) {
        EXPECT_TRUE(events.empty());
        return;
    }
    // Exactly NEW, plus one CONNECTING change when auto-enabled. A duplicate event would fail
    // here.
    ASSERT_EQ(events.size(), c.auto_enabled ? 2u : 1u);
    const Json::Value& created = events[0];
    EXPECT_EQ(created["event"].asInt(), OVRIX_EVENT_DEVICE_NEW);
    // The NEW event carries exactly twelve fields.
    EXPECT_EQ(created.getMemberNames().size(), 12u);
    EXPECT_EQ(created["path"].asString(), device->node());
    EXPECT_EQ(created["vendorId"].asInt(), c.port.vendor_id);
    EXPECT_EQ(created["productId"].asInt(), c.port.product_id);
    // Either a missing interface name or a missing location gives the fallback description.
    EXPECT_EQ(created["description"].asString(),
              c.port.interface_name.empty() || c.port.location.empty() ? "No description"
                                                                        : c.port.interface_name);
    EXPECT_EQ(created["status"].asString(), OVRIX_STATUS_ONLINE);
    EXPECT_EQ(created["progress"].asInt(), 0);
    EXPECT_FALSE(created["enabled"].asBool());
    EXPECT_FALSE(created["triggered"].asBool());
    // Order 0 until the device is enabled. The first auto-enable in a fresh run takes 1.
    EXPECT_EQ(created["order"].asInt(), 0);
    if (c.auto_enabled) {
        const Json::Value& change = events[1];
        EXPECT_EQ(change["event"].asInt(), OVRIX_EVENT_DEVICE_CHANGE);
        EXPECT_EQ(change["status"].asString(), OVRIX_STATUS_CONNECTING);
        EXPECT_TRUE(change["enabled"].asBool());
        EXPECT_FALSE(change["triggered"].asBool());
        EXPECT_EQ(change["order"].asInt(), 1);
        // Auto-enabling must go on to open the port with a link.
        EXPECT_NE(wait_opened(location), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, Classification, ::testing::ValuesIn(CLASSIFY_CASES),
                         [](const auto& test) { return std::string(test.param.name); });

// The same location after unplug and replug keeps one record. The events are CHANGE, not a second
// NEW.
TEST_F(DeviceEngine, RemovalAndReturnChangeTheSameRecord)
{
    start(download_settings(false, false, true));
    auto first = bed.plug(usb(0x2ECC, 0x3017, "Other Port", "2-1"));
    ASSERT_FALSE(wait_status("2-1", OVRIX_STATUS_ONLINE).isNull());
    bed.unplug(*first);
    Json::Value gone = wait_status("2-1", OVRIX_STATUS_OFFLINE);
    ASSERT_FALSE(gone.isNull());
    EXPECT_EQ(gone["event"].asInt(), OVRIX_EVENT_DEVICE_CHANGE);
    EXPECT_EQ(gone["path"].asString(), "COM??");
    EXPECT_EQ(gone.getMemberNames().size(), 12u);

    auto second = bed.plug(usb(0x2ECC, 0x3017, "Other Port", "2-1"));
    bed.plug(sentinel());
    ASSERT_FALSE(wait_status("9-9", OVRIX_STATUS_ONLINE).isNull());
    settle();
    std::vector<Json::Value> events = device_events("2-1");
    // NEW online, CHANGE offline and CHANGE online, in that order.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["event"].asInt(), OVRIX_EVENT_DEVICE_CHANGE);
    EXPECT_EQ(events[2]["status"].asString(), OVRIX_STATUS_ONLINE);
    EXPECT_EQ(events[2]["path"].asString(), second->node());
    // The record is online again, not just reported as such.
    EXPECT_TRUE(wait_on_loop([] {
        DeviceRecord* record = device_find_by_location("2-1");
        return record && record->onlined;
    }));
}

// A port of another class at a known location takes over its record, even with AT fallback off,
// and is reported with the AT statuses.
TEST_F(DeviceEngine, ModemPortTakesOverAKnownRecordWithoutAtFallback)
{
    start(download_settings(false, false, true));
    auto boot = bed.plug(usb(0x2ECC, 0x3017, "Other Port", "3-1"));
    ASSERT_FALSE(wait_status("3-1", OVRIX_STATUS_ONLINE).isNull());
    bed.unplug(*boot);
    ASSERT_FALSE(wait_status("3-1", OVRIX_STATUS_OFFLINE).isNull());

    auto modem = bed.plug(usb(0x2C7C, 0x0125, "Quectel AT Port", "3-1"));
    // The status switches to the AT variant, and the vendor and path follow the new port.
    Json::Value taken = wait_status("3-1", OVRIX_STATUS_AT_ONLINE);
    ASSERT_FALSE(taken.isNull());
    EXPECT_EQ(taken["vendorId"].asInt(), 0x2C7C);
    EXPECT_EQ(taken["path"].asString(), modem->node());
    bed.unplug(*modem);
    ASSERT_FALSE(wait_status("3-1", OVRIX_STATUS_AT_OFFLINE).isNull());

    auto back = bed.plug(usb(0x2ECC, 0x3017, "Other Port", "3-1"));
    // Matching on the new node skips the earlier ONLINE events for 3-1.
    Json::Value online = log.wait_for([&](const HostEvent& e) {
        return e.json["locationInfo"].asString() == "3-1" && e.json["status"].asString() == OVRIX_STATUS_ONLINE &&
               e.json["path"].asString() == back->node();
    }).json;
    EXPECT_EQ(online["event"].asInt(), OVRIX_EVENT_DEVICE_CHANGE);
}

// A second arrival at a location already online adds no event and keeps the first path.
TEST_F(DeviceEngine, SecondArrivalOfAnOnlinedPortIsOnlyWarned)
{
    start(download_settings(false, false, false));
    auto device = bed.plug(usb(0x1234, 0x0001, "Serial", "4-1"));
    ASSERT_FALSE(wait_status("4-1", OVRIX_STATUS_ONLINE).isNull());
    // The arrival is injected on the loop with a different path but the same location.
    run_on_loop([&] {
        PortInfo port;
        port.path = "/dev/ttyOther";
        port.vendor_id = 0x1234;
        port.location_info = "4-1";
        port.description = "Serial";
        device_arrived(port);
    });
    settle();
    EXPECT_EQ(device_events("4-1").size(), 1u);
    std::string path;
    // Read on the loop. The record is sure to exist because 4-1 went online.
    run_on_loop([&] { path = device_find_by_location("4-1")->path; });
    EXPECT_EQ(path, device->node());
}

// A record found once is the same record while many others arrive after it.
TEST_F(DeviceEngine, ARecordKeepsItsAddressWhileOthersArrive)
{
    start(download_settings(false, false, false));
    auto first = bed.plug(usb(0x1234, 0x0001, "Serial", "4-2"));
    ASSERT_FALSE(wait_status("4-2", OVRIX_STATUS_ONLINE).isNull());
    DeviceRecord* found = nullptr;
    DeviceRecord* again = nullptr;
    run_on_loop([&] {
        found = device_find_by_location("4-2");
        // Forty more records are created inside one loop task, so no other loop work runs between
        // the two lookups.
        for (int i = 0; i < 40; ++i) {
            PortInfo port;
            port.path = "/dev/ttyMany" + std::to_string(i);
            port.vendor_id = 0x1234;
            port.location_info = "4-3." + std::to_string(i);
            port.description = "Serial";
            device_arrived(port);
        }
        again = device_find_by_location("4-2");
    });
    ASSERT_NE(found, nullptr);
    // The pointers are compared directly, so the record must stay at the same address while others
    // are added.
    EXPECT_EQ(again, found);
    settle();
    // The last injected arrival is still reported, exactly once.
    EXPECT_EQ(device_events("4-3.39").size(), 1u);
}

TEST_F(DeviceEngine, HostEnablingUsesTrainingsAndIgnoresUnknownPaths)
{
    // Trainings are configured before start. 5-1 has two entries (orders 7 and 9), and 5-2 has
    // order 0.
    ASSERT_EQ(ovrix_download_config_trainings(
                  R"([{"locationInfo":"5-1","order":7},{"locationInfo":"5-1","order":9},)"
                  R"({"locationInfo":"5-2","order":0}])"),
              0);
    start(download_settings(false, false, true));
    auto trained = bed.plug(usb(0x1234, 0x0001, "Serial", "5-1"));
    auto zero = bed.plug(usb(0x1234, 0x0001, "Serial", "5-2"));
    // 5-2 was plugged after 5-1, and the test takes its ONLINE as proof that both were handled.
    ASSERT_FALSE(wait_status("5-2", OVRIX_STATUS_ONLINE).isNull());

    // An unknown path returns 0 and changes nothing. The expected events come only from the two
    // known paths.
    ASSERT_EQ(ovrix_download_enable_device(R"({"path":"/dev/ttyNone"})"), 0);
    ASSERT_EQ(ovrix_download_enable_device(("{\"path\":\"" + zero->node() + "\"}").c_str()), 0);
    ASSERT_EQ(ovrix_download_enable_device(("{\"path\":\"" + trained->node() + "\"}").c_str()), 0);
    Json::Value first = wait_status("5-1", OVRIX_STATUS_CONNECTING);
    Json::Value second = wait_status("5-2", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    // The trained device gets its first entry's order, 7, not the later 9, and is marked triggered
    // by the host.
    EXPECT_EQ(first["order"].asInt(), 7);
    EXPECT_TRUE(first["triggered"].asBool());
    EXPECT_TRUE(first["enabled"].asBool());
    // The last training entry seeds the counter, so order 0 takes the next number.
    EXPECT_EQ(second["order"].asInt(), 1);

    ASSERT_EQ(ovrix_download_get_trainings(), 0);
    Json::Value answer = log.wait_for_event(OVRIX_EVENT_DOWNLOAD_GET_TRAININGS).json;
    // One entry per location, 5-2 with its new order 1 before 5-1 with 7, so the duplicate for 5-1
    // is not kept.
    ASSERT_EQ(answer["trainings"].size(), 2u);
    EXPECT_EQ(answer["trainings"][0]["locationInfo"].asString(), "5-2");
    EXPECT_EQ(answer["trainings"][0]["order"].asInt(), 1);
    EXPECT_EQ(answer["trainings"][1]["locationInfo"].asString(), "5-1");
    EXPECT_EQ(answer["trainings"][1]["order"].asInt(), 7);
}

TEST_F(DeviceEngine, EnablingAnAbsentDeviceWaitsForItsReturn)
{
    start(download_settings(false, false, false));
    auto device = bed.plug(usb(0x1234, 0x0001, "Serial", "6-1"));
    ASSERT_FALSE(wait_status("6-1", OVRIX_STATUS_ONLINE).isNull());
    bed.unplug(*device);
    ASSERT_FALSE(wait_status("6-1", OVRIX_STATUS_OFFLINE).isNull());
    ASSERT_EQ(ovrix_download_enable_device(R"({"path":"COM??"})"), 0);
    settle();
    EXPECT_EQ(device_events("6-1").size(), 2u);

    auto back = bed.plug(usb(0x1234, 0x0001, "Serial", "6-1"));
    Json::Value connecting = wait_status("6-1", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(connecting.isNull());
    EXPECT_EQ(connecting["path"].asString(), back->node());
    EXPECT_TRUE(connecting["triggered"].asBool());
    std::vector<Json::Value> events = device_events("6-1");
    // NEW, OFFLINE, ONLINE on return, then CONNECTING from the remembered enable.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2]["status"].asString(), OVRIX_STATUS_ONLINE);
}

// Each malformed text is still accepted with return 0. Only the well-formed 7-2 entry inside the
// fourth text is kept.
TEST_F(DeviceEngine, TrainingsOfTheWrongShapeAreHarmless)
{
    // Each names 7-1, which would take its order were it taken; the good
    // entry beside bad ones is taken.
    for (const char* text : {R"({"locationInfo":"7-1","order":9})", "[1, \"two\", null]",
                             R"([{"locationInfo":"7-1","order":"x"}, {"locationInfo":"7-1"}])",
                             R"([5, {"locationInfo":7,"order":6}, {"locationInfo":"7-2","order":4}])", "7"})
        EXPECT_EQ(ovrix_download_config_trainings(text), 0) << text;
    // Auto-enable gives the boot ports their order: 4 from training for 7-2, and 5 for the
    // untrained 7-1.
    start(download_settings(false, false, true));
    bed.plug(usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", "7-2"));
    Json::Value trained = wait_status("7-2", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(trained.isNull());
    EXPECT_EQ(trained["order"].asInt(), 4);
    auto device = bed.plug(usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", "7-1"));
    Json::Value connecting = wait_status("7-1", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(connecting.isNull());
    // If 7-1 had taken an order from a malformed entry, it would show here instead of 5.
    EXPECT_EQ(connecting["order"].asInt(), 5);  // the next after the last entry's 4
}

}  // namespace

namespace {

TEST_F(DeviceEngine, PortsPresentAtStartAreListedOnce)
{
    // These ports exist before start, so the first listing must report them, and only once each.
    auto a = bed.plug(usb(0x2ECC, 0x3017, "Other Port", "8-1"));
    auto b = bed.plug(usb(0x1234, 0x0001, "Serial", "8-2"));
    devsim::UsbPort placeholder;
    placeholder.location.clear();
    placeholder.serial_type = 0;
    // No location and serial type 0. This port is expected to produce no event or record.
    auto c = bed.plug(placeholder);
    start(download_settings(false, false, true));
    bed.plug(sentinel());
    ASSERT_FALSE(wait_status("9-9", OVRIX_STATUS_ONLINE).isNull());
    settle();
    EXPECT_EQ(device_events("8-1").size(), 1u);
    EXPECT_EQ(device_events("8-2").size(), 1u);
    EXPECT_TRUE(device_events("tty:" + c->node().substr(5)).empty());
    size_t records = 0;
    run_on_loop([&] { device_for_each([&](DeviceRecord&) { ++records; }); });
    // Counted on the loop through device_for_each. The placeholder adds no record.
    EXPECT_EQ(records, 3u);  // 8-1, 8-2 and the sentinel
}

// Progress and a connection from before an emulated restart. The restart takes the device offline,
// then back to CONNECTING on the same node with progress 0 and a new connection.
TEST_F(DeviceEngine, EmulatedRestartTakesTheDeviceDownAndUpAgain)
{
    // Auto-enable is off, so only the explicit enable below opens the port.
    start(download_settings(false, false, false));
    devsim::UsbPort plain;
    plain.vendor_id = 0x1234;
    plain.interface_name = "Serial";
    plain.location = "8-3";
    auto device = bed.plug(plain);
    ASSERT_FALSE(wait_status("8-3", OVRIX_STATUS_ONLINE).isNull());
    ASSERT_EQ(ovrix_download_enable_device(("{\"path\":\"" + device->node() + "\"}").c_str()), 0);
    int id = wait_opened("8-3");
    ASSERT_NE(id, 0);
    // Both calls run in one loop task, so the progress is recorded before the restart begins.
    run_on_loop([id] {
        device_find_by_connection(id)->report_progress(140);
        device_find_by_connection(id)->emulate_restart();
    });
    // The removal half of the restart closes the first port; its arrival half may follow at once.
    ASSERT_TRUE(wait_on_loop([id] {
        DeviceRecord* record = device_find_by_connection(id);
        return !record || !record->port || serial_closing(*record->port);
    }));
    // End the first link only: the device may already be open again.
    run_on_loop([id] {
        if (DeviceRecord* record = device_find_by_connection(id))
            record->disconnect();
    });
    ASSERT_FALSE(wait_status("8-3", OVRIX_STATUS_OFFLINE).isNull());
    // Matching progress 0 on the same node picks the post-restart CONNECTING event.
    Json::Value again = log.wait_for([&](const HostEvent& e) {
        return e.json["locationInfo"].asString() == "8-3" && e.json["status"].asString() == OVRIX_STATUS_CONNECTING &&
               e.json["path"].asString() == device->node() && e.json["progress"].asInt() == 0;
    }).json;
    ASSERT_FALSE(again.isNull());
    // Passing id skips the first connection, so the wait ends only on the reopened one.
    int reopened = wait_opened("8-3", id);
    EXPECT_NE(reopened, 0);
    EXPECT_EQ(reopened, connection_at("8-3"));
    std::vector<Json::Value> events = device_events("8-3");
    bool progress_seen = false;
    // The 140 report must have reached the host in some earlier event.
    for (const Json::Value& e : events)
        progress_seen = progress_seen || e["progress"].asInt() == 140;
    EXPECT_TRUE(progress_seen);
}

// A device unplugged in the middle of its run: the progress it had is shown
// neither once it is gone nor when it is opened again, also when a last
// progress report comes after the removal.
TEST_F(DeviceEngine, UnplugClearsTheProgress)
{
    // late_progress drives both what is injected and the progress expected on the OFFLINE event.
    struct UnplugCase {
        const char* location;
        int late_progress;  // 0: none; else reported between the removal and the close
    };
    start(download_settings(true, false, true));
    // Both cases run in one engine run, at their own locations: 8-5 with a real unplug, and 8-6
    // with an injected removal followed by a late report.
    for (const UnplugCase& c : {UnplugCase{"8-5", 0}, UnplugCase{"8-6", 55}}) {
        SCOPED_TRACE(c.location);
        auto device = bed.plug(usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", c.location));
        int id = wait_opened(c.location);
        ASSERT_NE(id, 0);
        // The 60 must reach the host before the removal, so it is the progress being cleared.
        run_on_loop([id] { device_find_by_connection(id)->report_progress(60); });
        ASSERT_FALSE(log.wait_for([&](const HostEvent& e) {
            return e.json["locationInfo"].asString() == c.location && e.json["progress"].asInt() == 60;
        }).text.empty());

        // Matches the plugged port, so the injected removal and re-arrival refer to the same
        // device.
        PortInfo port;
        port.path = device->node();
        port.vendor_id = 0x2ECC;
        port.product_id = 0x3017;
        port.location_info = c.location;
        port.description = "Zaph Usb Boot Port";
        if (c.late_progress == 0) {
            bed.unplug(*device);
        } else {
            // The close completes on the loop, after this task.
            run_on_loop([&] {
                device_removed(port);
                device_find_by_connection(id)->report_progress(c.late_progress);
            });
        }
        Json::Value offline = wait_status(c.location, OVRIX_STATUS_OFFLINE);
        ASSERT_FALSE(offline.isNull());
        // 0 in the first case; 55, the late report, in the second.
        EXPECT_EQ(offline["progress"].asInt(), c.late_progress);

        // Counts CONNECTING events already logged for this location, so the wait below can skip
        // them.
        size_t connecting = 0;
        for (const Json::Value& e : device_events(c.location))
            connecting += e["status"].asString() == OVRIX_STATUS_CONNECTING ? 1 : 0;
        // In the late case the simulated device was never unplugged, so its node stays and its
        // arrival is injected again.
        std::shared_ptr<devsim::Device> back = device;
        if (c.late_progress == 0)
            back = bed.plug(usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", c.location));
        else
            run_on_loop([&] { device_arrived(port); });
        // The counter skips the earlier matches. With connecting = 1, the first match decrements
        // it to 0 and fails, and the next one passes.
        Json::Value again = log.wait_for([&](const HostEvent& e) {
            return e.json["locationInfo"].asString() == c.location &&
                   e.json["status"].asString() == OVRIX_STATUS_CONNECTING && connecting-- == 0;
        }).json;
        ASSERT_FALSE(again.isNull());
        EXPECT_EQ(again["path"].asString(), back->node());
        EXPECT_EQ(again["progress"].asInt(), 0);
        // The reopened connection must differ from id.
        ASSERT_NE(wait_opened(c.location, id), 0);
    }
}

}  // namespace
