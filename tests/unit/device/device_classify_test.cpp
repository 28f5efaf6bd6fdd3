/*
 * Table-driven check of the port classifiers. Each case gives a port's vendor id, product id and
 * description, the usb_only and at_fallback options, and the expected arrival, removal,
 * auto-enable and USB-link results. The cases run as one parameterized test, named after each
 * case.
 */
#include "device/device_classify.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    PortClass port;
    bool usb_only;
    bool at_fallback;
    PortVerdict arrival;
    PortVerdict removal;
    bool auto_enabled;
    bool usb_link;
};

// Short names for the two common verdicts, to keep the table narrow.
constexpr auto TAKE = PortVerdict::TAKE;
constexpr auto IGNORE = PortVerdict::IGNORE;

// Neighbouring cases differ in one input at a time. The case-sensitive "AT" rule shows in the
// lowercase-at case, which is ignored even with at_fallback on. The zero ids with no description
// are taken when usb_only is off.
const Case CASES[] = {
    {"BootPort", {0x2ECC, 0x3017, "Zaph Usb Boot Port"}, true, false, TAKE, TAKE, true, true},
    {"BootPortOther", {0x2ECC, 0x3004, "No description"}, true, false, TAKE, TAKE, true, true},
    {"BootIdsOtherText", {0x2ECC, 0x3017, "Zaph Usb Boot Port 2"}, true, false, TAKE, TAKE, false, false},
    {"ZaphOtherProduct", {0x2ECC, 0x0001, "AT Port"}, false, false, IGNORE, IGNORE, false, false},
    {"ZaphOtherProductFallback", {0x2ECC, 0x0001, "AT Port"}, false, true, TAKE, TAKE, true, true},
    {"QuectelAtFallback", {0x2C7C, 0x0125, "Modem AT"}, true, true, TAKE, TAKE, true, true},
    {"QuectelAtNoFallback", {0x2C7C, 0x0125, "Modem AT"}, true, false, PortVerdict::AT_TAKEOVER,
     PortVerdict::AT_OFFLINE, false, false},
    {"QuectelLowercaseAt", {0x2C7C, 0x0125, "Modem at port"}, true, true, IGNORE, IGNORE, false, false},
    {"SimcomAtFallback", {0x1E0E, 0x9001, "SimCom AT"}, true, true, TAKE, TAKE, true, true},
    {"SimcomNoFallback", {0x1E0E, 0x9001, "SimCom AT"}, false, false, IGNORE, IGNORE, false, false},
    {"SimcomNoAtFallback", {0x1E0E, 0x9001, "SimCom Modem"}, true, true, IGNORE, IGNORE, false, false},
    {"QuectelNoAtNoFallback", {0x2C7C, 0x0125, "Modem Port"}, false, false, IGNORE, IGNORE, false, false},
    {"ZaphOtherProductNoAtFallback", {0x2ECC, 0x0001, "Modem Port"}, false, true, TAKE, TAKE, false, false},
    {"OtherVendor", {0x1234, 0x0001, "AT Serial"}, false, true, TAKE, TAKE, false, false},
    {"OtherVendorUsbOnly", {0x1234, 0x0001, "Serial"}, true, false, IGNORE, IGNORE, false, false},
    {"PlainSerial", {0, 0, "No description"}, false, false, TAKE, TAKE, false, false},
};

class Classify : public ::testing::TestWithParam<Case> {};

TEST_P(Classify, VerdictsFollowVendorOptionsAndDescription)
{
    const Case& c = GetParam();
    ClassifyOptions options{c.usb_only, c.at_fallback};
    EXPECT_EQ(device_classify_arrival(c.port, options), c.arrival);
    EXPECT_EQ(device_classify_removal(c.port, options), c.removal);
    EXPECT_EQ(device_is_auto_enabled(c.port, options), c.auto_enabled);
    // device_is_usb_link takes only the at_fallback flag, not the whole options.
    EXPECT_EQ(device_is_usb_link(c.port, c.at_fallback), c.usb_link);
}

INSTANTIATE_TEST_SUITE_P(Ports, Classify, ::testing::ValuesIn(CASES),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
