// Finds the download devices plugged in: USB serial ports that are boot
// ports, with the ids and the description the engine reads for them.
#pragma once

#include <QString>

#include <vector>

struct FoundPort {
    QString location;       // as the engine reports the port's locationInfo
    QString location_path;  // the USB device's path in the system's device tree
};

// In the order the system lists the ports.
std::vector<FoundPort> search_download_ports();
