#include "usb_search.h"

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

QString attribute(udev_device* device, const char* name)
{
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    return value ? QString::fromUtf8(value).trimmed() : QString();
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

std::vector<FoundPort> search_download_ports(const QString& wanted)
{
    std::vector<FoundPort> found;
    if (wanted.isEmpty())
        return found;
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
        if (!usb || !interface)
            continue;
        QString name = attribute(interface, "interface");
        if (name.isEmpty())
            name = attribute(usb, "product");
        if (name.contains(wanted))
            found.push_back({location_of(usb), location_path_of(usb)});
    }
    return found;
}
