// The AT dialogue that switches a modem into download mode, and the boot
// port that comes back at the same place.
#include "integration/device_engine.h"


#include <ovrix.h>
#include <ovrix_texts.h>

namespace {

devsim::UsbPort modem_port(const std::string& location)
{
    devsim::UsbPort port;
    port.vendor_id = 0x2C7C;
    port.product_id = 0x0125;
    port.interface_name = "Quectel Modem AT Port";
    port.location = location;
    return port;
}

// A modem's link probes with "AT", a boot port's with sync tokens.
constexpr char AT_PROBE[] = "AT\r\n";
constexpr char SYNC_PROBE[] = "UUUU~";

size_t probes(devsim::Device& device, const std::string& probe)
{
    std::string bytes = device.received();
    size_t n = 0;
    for (size_t at = bytes.find(probe); at != std::string::npos; at = bytes.find(probe, at + 1))
        ++n;
    return n;
}

// The link probes every few milliseconds: more probes after an answer show
// that the engine has had turns enough to act on it.
bool wait_probes(devsim::Device& device, size_t more, const std::string& probe = AT_PROBE)
{
    size_t before = probes(device, probe);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (probes(device, probe) < before + more) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        device.wait_received(probe, std::chrono::milliseconds(5));
    }
    return true;
}

devsim::UsbPort boot_port(const std::string& location)
{
    devsim::UsbPort port;
    port.location = location;
    return port;
}

TEST_F(DeviceEngine, OkAnswerSwitchesTheModemAndItsBootPortKeepsTheRecord)
{
    start(download_settings(true, true, true));
    bed.plug(boot_port("2-1"));
    ASSERT_NE(wait_opened("2-1"), 0);
    // A modem that answers only when the test says so.
    auto modem = bed.plug(modem_port("2-2"));
    Json::Value connecting = wait_status("2-2", OVRIX_STATUS_CONNECTING);
    ASSERT_FALSE(connecting.isNull());
    EXPECT_EQ(connecting["order"].asInt(), 2);
    int modem_connection = wait_opened("2-2");
    ASSERT_NE(modem_connection, 0);

    ASSERT_TRUE(modem->wait_received("AT\r\n"));

    // Text without OK sends nothing.
    modem->send("\r\nERROR\r\n+QIND: garbage\r\n");
    ASSERT_TRUE(wait_probes(*modem, 3));
    EXPECT_EQ(modem->received().find("AT$MYDOWNLOAD"), std::string::npos);

    modem->send("\r\nOK\r\n");
    ASSERT_TRUE(modem->wait_received("AT$MYDOWNLOAD=1\r\n"));
    EXPECT_TRUE(modem->wait_received("AT+QDOWNLOAD=1\r\n"));

    // The modem leaves; its boot port arrives at the same location.
    bed.unplug(*modem);
    ASSERT_TRUE(wait_removed("2-2"));
    abort_link_at("2-2");
    ASSERT_FALSE(wait_status("2-2", OVRIX_STATUS_OFFLINE).isNull());
    auto boot = bed.plug(boot_port("2-2"));
    Json::Value back = log.wait_for([&](const HostEvent& e) {
        return e.json["locationInfo"].asString() == "2-2" && e.json["status"].asString() == OVRIX_STATUS_CONNECTING &&
               e.json["path"].asString() == boot->node();
    }).json;
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back["order"].asInt(), 2);
    EXPECT_EQ(back["vendorId"].asInt(), 0x2ECC);
    EXPECT_TRUE(back["enabled"].asBool());
    size_t created = 0;
    for (const Json::Value& e : device_events("2-2"))
        created += e["event"].asInt() == OVRIX_EVENT_DEVICE_NEW ? 1 : 0;
    EXPECT_EQ(created, 1u);
    ASSERT_NE(wait_opened("2-2", modem_connection), 0);
    // A boot port's bytes go to the link, never to the AT switch.
    boot->send("\r\nOK\r\n");
    ASSERT_TRUE(wait_probes(*boot, 3, SYNC_PROBE));
    EXPECT_EQ(boot->received().find("AT$MYDOWNLOAD"), std::string::npos);
}

TEST_F(DeviceEngine, ModemAnswersGoToTheLinkWithoutAtFallback)
{
    start(download_settings(true, false, true));
    auto boot = bed.plug(boot_port("2-3"));
    ASSERT_NE(wait_opened("2-3"), 0);
    boot->send("\r\nOK\r\n");
    ASSERT_TRUE(wait_probes(*boot, 3, SYNC_PROBE));
    EXPECT_EQ(boot->received().find("AT$MYDOWNLOAD"), std::string::npos);
}

}  // namespace
