/*
 * Keeps the learned port locations in a list where position plus one is the slot number, loaded
 * from and saved to the station configuration.
 */
#include "port_table.h"

void PortTable::load(const StationConfig& config)
{
    locations_.clear();
    for (int n = 1; n <= PORT_COUNT; ++n) {
        QString location = config.port(n);
        // A gap ends the table, so entries after it are not loaded.
        if (location.isEmpty())
            break;
        locations_.append(location);
    }
}

int PortTable::find(const QString& location) const
{
    // indexOf gives -1 when the location is absent, which becomes 0; the match is exact and
    // case-sensitive.
    return static_cast<int>(locations_.indexOf(location)) + 1;
}

bool PortTable::is_learnable(const QString& location)
{
    return !location.trimmed().isEmpty() && location != QLatin1String("Unknown location") &&
           ProfileIni::is_storable(location);
}

int PortTable::find_or_learn(const QString& location)
{
    if (int port = find(location))
        return port;
    if (!is_learnable(location))
        return 0;
    locations_.append(location);
    return static_cast<int>(locations_.size());
}

ProfileWrite PortTable::save(const StationConfig& config) const
{
    return config.set_ports(locations_);
}
