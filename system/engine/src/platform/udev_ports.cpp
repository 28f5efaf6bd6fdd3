#include "platform/udev_ports.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace {

std::mutex cache_mutex;
std::map<std::string, PortInfo> port_cache;

std::string attribute(udev_device* device, const char* name)
{
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    if (!value)
        return {};
    std::string text(value);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

int32_t hex_attribute(udev_device* device, const char* name)
{
    std::string text = attribute(device, name);
    return text.empty() ? 0 : static_cast<int32_t>(strtol(text.c_str(), nullptr, 16));
}

// The speed file holds Mbit/s ("12", "480", "5000"); unreadable counts as fast.
bool high_speed_of(udev_device* usb)
{
    std::string speed = attribute(usb, "speed");
    return speed.empty() || strtod(speed.c_str(), nullptr) >= 480;
}

// Station settings files cut locations at commas; quotes would end their text.
std::string location_text(std::string text)
{
    for (char& c : text)
        if (c == ',' || c == '"')
            c = '_';
    return text;
}

bool is_serial_port(udev_device* tty)
{
    const char* syspath = udev_device_get_syspath(tty);
    if (!udev_device_get_devnode(tty) || !syspath)
        return false;
    if (std::string(syspath).find("/devices/virtual/") != std::string::npos)
        return false;
    // A serial-core port whose type is 0 has no hardware behind it.
    return attribute(tty, "type") != "0";
}

// An event read late may name a port that has gone: its parents' attributes
// are gone with it, or only some of them. Children go before their parents, so
// a tty still there once everything is read was read whole.
bool still_present(udev_device* tty)
{
    udev_device* again = udev_device_new_from_syspath(udev_device_get_udev(tty),
                                                      udev_device_get_syspath(tty));
    if (!again)
        return false;
    udev_device_unref(again);
    return true;
}

}  // namespace

std::optional<PortInfo> port_info_of(udev_device* tty)
{
    if (!is_serial_port(tty))
        return std::nullopt;
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    udev_device* interface =
        udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");

    PortInfo port;
    port.path = udev_device_get_devnode(tty);
    std::string name = udev_device_get_sysname(tty);
    if (usb) {
        port.vendor_id = hex_attribute(usb, "idVendor");
        port.product_id = hex_attribute(usb, "idProduct");
        port.high_speed = high_speed_of(usb);
        port.location_info = location_text(udev_device_get_sysname(usb));
    } else {
        port.location_info = location_text("tty:" + name);
    }
    std::string description = attribute(interface, "interface");
    std::string product = attribute(usb, "product");
    if (description.empty())
        description = product;
    port.description = description.empty() ? "No description" : description;
    std::string shown = product.empty() ? description : product;
    port.display_name = shown.empty() ? "Unknown name" : shown + " (" + name + ")";
    if (!still_present(tty))
        return std::nullopt;
    return port;
}

void port_cache_clear()
{
    std::lock_guard lock(cache_mutex);
    port_cache.clear();
}

bool port_cache_add(const std::string& syspath, const PortInfo& port)
{
    std::lock_guard lock(cache_mutex);
    return port_cache.emplace(syspath, port).second;
}

bool port_cache_take(const std::string& syspath, PortInfo& port)
{
    std::lock_guard lock(cache_mutex);
    auto it = port_cache.find(syspath);
    if (it == port_cache.end())
        return false;
    port = std::move(it->second);
    port_cache.erase(it);
    return true;
}
