// What the station does with an event that carries a device's members: finds
// the slot of its location (learning a new location as the next slot), moves
// and colours the slot's bar, writes its status text, and enables the device
// for downloading. A learned location is saved once the events at hand are
// handled, so that many devices arriving at once cost one write of Config.ini.
#pragma once

#include "engine_event.h"
#include "engine_library.h"
#include "port_slots.h"
#include "port_table.h"
#include "station_config.h"

#include <QColor>
#include <QObject>

inline const QColor SUCCESS_COLOR(0, 215, 40);

class DeviceEvents {
public:
    DeviceEvents(PortSlots& port_slots, PortTable& table, const StationConfig& config, const EngineLibrary& engine)
        : slots_(port_slots), table_(table), config_(config), engine_(engine)
    {
    }
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    void handle(const EngineEvent& event);

private:
    int slot_of(const QString& location);
    void show_progress(int port, int progress, const QString& status);
    void show_status(int port, const QString& status);

    PortSlots& slots_;
    PortTable& table_;
    const StationConfig& config_;
    const EngineLibrary& engine_;
    bool save_pending_ = false;
    QObject save_context_;  // a pending save goes with the handler
};
