#include "link/link_internal.h"
#include "link/link_run.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    uint8_t mac[6];
    const char* text;
};

class RunAddressTest : public testing::TestWithParam<AddressCase> {};

// A UDP run reaches the device at the link-local address of its MAC, named
// in canonical text.
TEST_P(RunAddressTest, LinkLocalText)
{
    uint8_t address[16];
    link_local_address(GetParam().mac, address);
    EXPECT_EQ(link_address_text(address), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Macs, RunAddressTest,
                         testing::Values(AddressCase{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "fe80::21a:2bff:fe3c:4d5e"},
                                         AddressCase{{0x02, 0x00, 0x00, 0x12, 0x34, 0x56}, "fe80::ff:fe12:3456"},
                                         AddressCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "fe80::200:ff:fe00:0"},
                                         AddressCase{{0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, "fe80::ff:fe00:0"},
                                         AddressCase{{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff},
                                                     "fe80::fcff:ffff:feff:ffff"}));

}  // namespace
