// The USB location of each port slot, in slot order (entry i is slot i + 1),
// as Config.ini keeps it under [INFO] PORT1, PORT2...
#pragma once

#include "station_config.h"

#include <QStringList>

class PortTable {
public:
    // PORT1 to PORT20 up to the first empty one.
    void load(const StationConfig& config);

    // The slot of `location`, 0 when it is not in the table.
    int find(const QString& location) const;
    // The slot of `location`; a new location is appended. 0 for a text that
    // names no place (empty or unknown), which is never learned.
    int find_or_learn(const QString& location);
    // Every entry as PORT1 onwards, also those beyond the twentieth slot; an
    // entry the file cannot hold leaves the others saved.
    ProfileWrite save(const StationConfig& config) const;

    const QStringList& locations() const { return locations_; }

    static bool is_learnable(const QString& location);

private:
    QStringList locations_;
};
