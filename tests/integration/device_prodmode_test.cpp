// Production mode through the real library, as a host sees it.
#include "devsim/devsim.h"
#include "support/ovrix_host.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <regex>

namespace {

class ProductionMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        ASSERT_EQ(api.engine_init(), 0);
        api.engine_register_cb(EventLog::callback, 0);
    }
    void TearDown() override { api.engine_exit(); }

    HostEvent wait_status(const std::string& location, const std::string& status)
    {
        return log.wait_for([&](const HostEvent& e) {
            return e.json["locationInfo"].asString() == location && e.json["status"].asString() == status;
        });
    }
    size_t count(int code)
    {
        size_t n = 0;
        for (const HostEvent& e : log.snapshot())
            n += e.json["event"].asInt() == code ? 1 : 0;
        return n;
    }

    devsim::Testbed bed;
    const OvrixApi& api = ovrix_api();
    EventLog log;
};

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
    ASSERT_EQ(api.download_get_trainings(), 0);
    log.wait_for_event(OVRIX_EVENT_DOWNLOAD_GET_TRAININGS);
    EXPECT_EQ(count(OVRIX_EVENT_PRODMODE_STOP), 1u);
}

TEST_F(ProductionMode, StopWithIdleKnownDeviceReportsAtOnce)
{
    ASSERT_EQ(api.prodmode_start(), 0);
    bed.plug(usb(0x2ECC, 0x3017, "Other Port", "1-2"));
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
    auto other_vendor = bed.plug(usb(0x1234, 0x0001, "Serial", "2-1"));
    auto modem = bed.plug(usb(0x2C7C, 0x0125, "Modem AT Port", "2-2"));
    auto boot = bed.plug(usb(0x2ECC, 0x3017, "Zaph Usb Boot Port", "2-3"));

    HostEvent connecting = wait_status("2-3", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(connecting.json.isNull());
    EXPECT_TRUE(connecting.json["enabled"].asBool());
    EXPECT_EQ(connecting.json["order"].asInt(), 1);

    // The lines of its open carry its location, and its port after the time.
    auto is_device_line = [](const HostEvent& e) {
        return e.json["event"].asInt() == OVRIX_EVENT_SYSTEM_LOG && e.json["locationInfo"].asString() == "2-3";
    };
    ASSERT_FALSE(log.wait_for(is_device_line).json.isNull());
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

}  // namespace
