// The port data read from udev, for ports of a umockdev testbed.
#include "platform/udev_ports.h"

#include "devsim/devsim.h"

#include <gtest/gtest.h>

namespace {

// The testbed's tty device whose node is the device's; null when there is none.
udev_device* find_tty(udev* context, const devsim::Device& device)
{
    // Enumerates the tty devices and keeps the first whose node equals the testbed device's node;
    // every other reference is dropped, and the one kept is the caller's to unref.
    udev_device* found = nullptr;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    udev_enumerate_add_match_subsystem(enumerate, "tty");
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* tty = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        const char* node = tty ? udev_device_get_devnode(tty) : nullptr;
        if (!found && node && device.node() == node)
            found = tty;
        else if (tty)
            udev_device_unref(tty);
    }
    udev_enumerate_unref(enumerate);
    return found;
}

// The PortInfo of the device's tty, read through a fresh udev context; empty when no tty matches
// or port_info_of yields nothing. Both udev references are dropped before returning.
std::optional<PortInfo> port_of(const devsim::Device& device)
{
    std::optional<PortInfo> found;
    udev* context = udev_new();
    if (udev_device* tty = find_tty(context, device)) {
        found = port_info_of(tty);
        udev_device_unref(tty);
    }
    udev_unref(context);
    return found;
}

// listed says whether port_info_of yields a value; the other fields are checked only then.
struct Case {
    const char* name;
    devsim::UsbPort port;
    bool listed;
    int32_t vendor_id;
    bool high_speed;
    const char* description;
    const char* display_prefix;   // then " (<tty name>)", or the whole name
    const char* location;         // "" for "tty:<tty name>"
};

// Every USB case shares one vendor and product id and varies the speed, the two strings and the
// location.
devsim::UsbPort usb(int speed, const char* interface, const char* product, const char* location)
{
    devsim::UsbPort port;
    port.vendor_id = 0x2ECC;
    port.product_id = 0x3017;
    port.speed = speed;
    port.interface_name = interface;
    port.product_name = product;
    port.location = location;
    return port;
}

// A port with no location and only a serial type; of the two types used, 4 is listed and 0 is not.
devsim::UsbPort plain(int type)
{
    devsim::UsbPort port;
    port.location.clear();
    port.serial_type = type;
    return port;
}

// Description takes the interface string, else the product, else "No description". The display
// prefix takes the product, else the interface, else the name is "Unknown name". A comma and a
// quote in a location each become an underscore, so "1-2,\"3" reads as "1-2__3". Speed 12 reads as
// not high speed, while 480 and 5000 do.
const Case CASES[] = {
    {"InterfaceString", usb(480, "Zaph Usb Boot Port", "Zaph Boot", "1-2.3"), true, 0x2ECC, true,
     "Zaph Usb Boot Port", "Zaph Boot", "1-2.3"},
    {"ProductString", usb(12, "", "Zaph Boot", "1-4"), true, 0x2ECC, false, "Zaph Boot", "Zaph Boot",
     "1-4"},
    {"NoStrings", usb(5000, "", "", "2-1.1.4"), true, 0x2ECC, true, "No description", nullptr, "2-1.1.4"},
    {"LocationWithoutCommaOrQuote", usb(480, "Port", "", "1-2,\"3"), true, 0x2ECC, true, "Port", "Port",
     "1-2__3"},
    {"PlainSerial", plain(4), true, 0, true, "No description", nullptr, ""},
    {"PlaceholderSerial", plain(0), false, 0, true, "", nullptr, ""},
};

class PortInfoOf : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // Skips rather than fails where the testbed cannot run.
        if (!devsim::Testbed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
    }
};

TEST_P(PortInfoOf, FieldsComeFromTheUsbDeviceAndInterface)
{
    const Case& c = GetParam();
    devsim::Testbed bed;
    auto device = bed.plug(c.port);
    std::optional<PortInfo> port = port_of(*device);
    ASSERT_EQ(port.has_value(), c.listed);
    if (!c.listed)
        return;
    // Drops the node's first five characters, its "/dev/", which leaves the tty name used in the
    // display name and the tty: location.
    std::string name = device->node().substr(5);
    EXPECT_EQ(port->path, device->node());
    EXPECT_EQ(port->vendor_id, c.vendor_id);
    // A port without a vendor id must also report product id 0.
    EXPECT_EQ(port->product_id, c.vendor_id ? 0x3017 : 0);
    EXPECT_EQ(port->high_speed, c.high_speed);
    EXPECT_EQ(port->description, c.description);
    EXPECT_EQ(port->display_name,
              c.display_prefix ? std::string(c.display_prefix) + " (" + name + ")" : "Unknown name");
    EXPECT_EQ(port->location_info, *c.location ? std::string(c.location) : "tty:" + name);
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Ports, PortInfoOf, ::testing::ValuesIn(CASES),
                         [](const auto& test) { return std::string(test.param.name); });

// An arrival read only after the port has gone, as a late event is: its
// parents' attributes are gone, so it must not pass for some other port.
TEST(PortInfoOfGonePort, IsNothing)
{
    if (!devsim::Testbed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";
    devsim::Testbed bed;
    auto device = bed.plug(usb(480, "Other Port", "", "1-5"));
    udev* context = udev_new();
    // The tty reference is taken while the device is plugged and kept across the unplug, so
    // port_info_of reads it after its parents are gone.
    udev_device* tty = find_tty(context, *device);
    ASSERT_NE(tty, nullptr);
    bed.unplug(*device);
    std::optional<PortInfo> port = port_info_of(tty);
    // The message reads the value, but it is built only when the expectation fails, which is when
    // port holds a value.
    EXPECT_FALSE(port.has_value()) << "read as " << port->location_info;
    udev_device_unref(tty);
    udev_unref(context);
}

}  // namespace
