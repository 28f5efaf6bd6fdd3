// Which serial ports are the devices' download (boot) ports, judged as the
// engine judges them: by the USB ids and the port's description.
#pragma once

#include <QString>

// What the engine reports for a port whose bus gives no description.
inline const QString NO_DESCRIPTION = QStringLiteral("No description");

bool is_boot_port(int vendor_id, int product_id, const QString& description);
