/*
 * Sorts USB ports by vendor, product id and description. A port is taken, ignored, or treated as
 * an AT port of a modem, with options for USB-only mode and the AT fallback. Arrival and removal
 * apply the same rules and differ only in returning AT_TAKEOVER or AT_OFFLINE for the same case.
 */
#include "device/device_classify.h"

// A case-sensitive substring test anywhere in the description.
bool device_contains_at(const std::string& description)
{
    return description.find("AT") != std::string::npos;
}

bool device_is_known_vendor(int32_t vendor_id)
{
    return vendor_id == VENDOR_ZAPH || vendor_id == VENDOR_QUECTEL || vendor_id == VENDOR_SIMCOM;
}

bool device_is_boot_port(const PortClass& port)
{
    return port.vendor_id == VENDOR_ZAPH &&
           (port.product_id == 0x3017 || port.product_id == 0x3004) &&
           (port.description == "Zaph Usb Boot Port" || port.description == "No description");
}

bool device_is_at_port(const PortClass& port)
{
    return device_is_known_vendor(port.vendor_id) && device_contains_at(port.description);
}

// With at_fallback, every port of the boot-port vendor and every AT port of the other two known
// vendors is taken. Ports of unknown vendors are taken unless usb_only is set.
PortVerdict device_classify_arrival(const PortClass& port, const ClassifyOptions& options)
{
    bool at = device_contains_at(port.description);
    switch (port.vendor_id) {
    case VENDOR_ZAPH:
        if (port.product_id == 0x3017 || port.product_id == 0x3004 || options.at_fallback)
            return PortVerdict::TAKE;
        return PortVerdict::IGNORE;
    case VENDOR_QUECTEL:
        if (!at)
            return PortVerdict::IGNORE;
        return options.at_fallback ? PortVerdict::TAKE : PortVerdict::AT_TAKEOVER;
    case VENDOR_SIMCOM:
        return options.at_fallback && at ? PortVerdict::TAKE : PortVerdict::IGNORE;
    default:
        return options.usb_only ? PortVerdict::IGNORE : PortVerdict::TAKE;
    }
}

PortVerdict device_classify_removal(const PortClass& record, const ClassifyOptions& options)
{
    bool at = device_contains_at(record.description);
    switch (record.vendor_id) {
    case VENDOR_ZAPH:
        if (record.product_id == 0x3017 || record.product_id == 0x3004 || options.at_fallback)
            return PortVerdict::TAKE;
        return PortVerdict::IGNORE;
    case VENDOR_QUECTEL:
        if (!at)
            return PortVerdict::IGNORE;
        return options.at_fallback ? PortVerdict::TAKE : PortVerdict::AT_OFFLINE;
    case VENDOR_SIMCOM:
        return options.at_fallback && at ? PortVerdict::TAKE : PortVerdict::IGNORE;
    default:
        return options.usb_only ? PortVerdict::IGNORE : PortVerdict::TAKE;
    }
}

// A boot port passes whatever the options; AT ports of known vendors pass only with at_fallback.
// device_is_usb_link applies the same test to a bare flag.
bool device_is_auto_enabled(const PortClass& port, const ClassifyOptions& options)
{
    return device_is_boot_port(port) || (options.at_fallback && device_is_at_port(port));
}

bool device_is_usb_link(const PortClass& port, bool at_fallback)
{
    return device_is_boot_port(port) || (at_fallback && device_is_at_port(port));
}
