// Which serial ports the device manager takes, and how it links them.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int32_t VENDOR_ZAPH = 0x2ECC;
inline constexpr int32_t VENDOR_QUECTEL = 0x2C7C;
inline constexpr int32_t VENDOR_SIMCOM = 0x1E0E;

struct PortClass {
    int32_t vendor_id = 0;
    int32_t product_id = 0;
    std::string description;
};

struct ClassifyOptions {
    bool usb_only = false;
    bool at_fallback = false;
};

enum class PortVerdict { TAKE, IGNORE, AT_TAKEOVER, AT_OFFLINE };

bool device_contains_at(const std::string& description);
bool device_is_known_vendor(int32_t vendor_id);
bool device_is_boot_port(const PortClass& port);
// A modem AT port of one of the known vendors.
bool device_is_at_port(const PortClass& port);

// An arriving port: TAKE, IGNORE or AT_TAKEOVER.
PortVerdict device_classify_arrival(const PortClass& port, const ClassifyOptions& options);
// A leaving port, judged on its record: TAKE, IGNORE or AT_OFFLINE.
PortVerdict device_classify_removal(const PortClass& record, const ClassifyOptions& options);
// A new record that is enabled without the host (with usbAutoEnable).
bool device_is_auto_enabled(const PortClass& port, const ClassifyOptions& options);
// A link over USB (boot port, or AT port with atFallback) rather than a plain line.
bool device_is_usb_link(const PortClass& port, bool at_fallback);
