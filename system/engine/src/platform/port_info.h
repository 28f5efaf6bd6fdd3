// One serial port as the platform lists it.
#pragma once

#include <cstdint>
#include <string>

struct PortInfo {
    std::string path;            // the device node, "/dev/ttyACM0"
    int32_t vendor_id = 0;       // 0 when the port is not on USB
    int32_t product_id = 0;
    bool high_speed = true;
    std::string display_name;
    std::string location_info;   // the USB port path, "1-2.3"
    std::string description;     // interface string, else product string
};
