#include "usb_search.h"

#include "boot_port.h"

#include <libudev.h>

#include <memory>

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Without its line end and trailing blanks, as the engine reads it.
QString attribute(udev_device* device, const char* name)
{
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    QString text = QString::fromUtf8(value ? value : "");
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

int hex_attribute(udev_device* device, const char* name)
{
    bool ok = false;
    int value = attribute(device, name).toInt(&ok, 16);
    return ok ? value : 0;
}

// The interface's text, else the device's product text, else none.
QString description_of(udev_device* interface, udev_device* usb)
{
    QString text = attribute(interface, "interface");
    if (text.isEmpty())
        text = attribute(usb, "product");
    return text.isEmpty() ? NO_DESCRIPTION : text;
}

// The engine's location text: the USB device's name, with the characters that
// the settings files and event texts cannot hold replaced.
QString location_of(udev_device* usb)
{
    QString text = QString::fromUtf8(udev_device_get_sysname(usb));
    text.replace(QLatin1Char(','), QLatin1Char('_'));
    text.replace(QLatin1Char('"'), QLatin1Char('_'));
    return text;
}

QString location_path_of(udev_device* usb)
{
    const char* path = udev_device_get_property_value(usb, "ID_PATH");
    return QString::fromUtf8(path ? path : udev_device_get_devpath(usb));
}

}  // namespace

std::vector<FoundPort> search_download_ports()
{
    std::vector<FoundPort> found;
    UdevPtr<udev> context(udev_new());
    if (!context)
        return found;
    UdevPtr<udev_enumerate> listing(udev_enumerate_new(context.get()));
    udev_enumerate_add_match_subsystem(listing.get(), "tty");
    udev_enumerate_scan_devices(listing.get());
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(listing.get()))
    {
        UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!tty)
            continue;
        // Parents belong to the child device and are not released apart.
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device");
        udev_device* interface = udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_interface");
        if (!usb)
            continue;
        if (is_boot_port(hex_attribute(usb, "idVendor"), hex_attribute(usb, "idProduct"),
                         description_of(interface, usb)))
            found.push_back({location_of(usb), location_path_of(usb)});
    }
    return found;
}
