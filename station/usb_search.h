// Finds the download devices plugged in: USB serial ports whose USB interface
// (or, without one, the USB device) describes itself with a wanted text.
#pragma once

#include <QString>

#include <vector>

// How the devices' download port describes itself.
inline const QString DOWNLOAD_PORT_NAME = QStringLiteral("Zaph Usb Boot Port");

struct FoundPort {
    QString location;       // as the engine reports the port's locationInfo
    QString location_path;  // the USB device's path in the system's device tree
};

// In the order the system lists the ports; none for an empty text.
std::vector<FoundPort> search_download_ports(const QString& wanted);
