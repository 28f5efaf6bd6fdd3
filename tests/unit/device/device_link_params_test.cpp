// What an opened device's link is told about it.
#include "device/device_connect.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    int32_t vendor_id;
    int32_t product_id;
    const char* description;
    EngineMode mode;
    bool at_fallback;
    bool enable_once;
    bool triggered;
    bool is_usb;
    // The enable_once the link is expected to get. It can differ from the setting:
    // BootPortEnabledByHost has the setting on but is triggered, and expects false.
    bool link_enable_once;
    int32_t probe_kind;
};

// BootPortInProduction uses the same ids and text as BootPort, yet expects PROBE_PROD and
// enable_once false.
const Case CASES[] = {
    {"BootPort", 0x2ECC, 0x3017, "Zaph Usb Boot Port", ENGINE_MODE_DOWNLOAD, false, true, false, true,
     true, PROBE_SYNC},
    {"BootPortEnabledByHost", 0x2ECC, 0x3004, "No description", ENGINE_MODE_DOWNLOAD, false, true, true,
     true, false, PROBE_SYNC},
    {"AtPortWithFallback", 0x2C7C, 0x0125, "Modem AT Port", ENGINE_MODE_DOWNLOAD, true, false, false,
     true, false, PROBE_AT},
    // Probed with AT although its answers go to the link.
    {"AtPortWithoutFallback", 0x1E0E, 0x9001, "SimCom AT", ENGINE_MODE_DOWNLOAD, false, false, true,
     false, false, PROBE_AT},
    {"ModemWithoutAtWithFallback", 0x1E0E, 0x9001, "SimCom Modem", ENGINE_MODE_DOWNLOAD, true, false,
     false, false, false, PROBE_SYNC},
    {"PlainSerial", 0, 0, "No description", ENGINE_MODE_DOWNLOAD, true, true, false, false, true,
     PROBE_SYNC},
    {"BootPortInProduction", 0x2ECC, 0x3017, "Zaph Usb Boot Port", ENGINE_MODE_PRODUCTION, false, false,
     false, true, false, PROBE_PROD},
};

class LinkParams : public ::testing::TestWithParam<Case> {};

TEST_P(LinkParams, FollowTheRecordAndTheRun)
{
    const Case& c = GetParam();
    EngineSettings settings;
    settings.mode = c.mode;
    settings.at_fallback = c.at_fallback;
    settings.enable_once = c.enable_once;
    DeviceRecord record;
    record.vendor_id = c.vendor_id;
    record.product_id = c.product_id;
    record.description = c.description;
    record.triggered = c.triggered;
    // Only vendor 0x2ECC gets high_speed, and the link must carry it through unchanged.
    record.high_speed = c.vendor_id == 0x2ECC;
    // Any value would serve here; the test only checks that the link reports 4 back.
    record.order = 4;

    LinkOpenParams params = device_link_params(record, settings);
    EXPECT_EQ(params.is_usb, c.is_usb);
    EXPECT_EQ(params.enable_once, c.link_enable_once);
    EXPECT_EQ(params.high_speed, record.high_speed);
    EXPECT_EQ(params.order, 4);
    EXPECT_EQ(params.probe_kind, c.probe_kind);
}

INSTANTIATE_TEST_SUITE_P(Records, LinkParams, ::testing::ValuesIn(CASES),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
