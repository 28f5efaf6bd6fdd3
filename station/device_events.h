// What the station does with an event that carries a device's members: finds
// the slot of its location (learning a new location as the next slot), sets
// the slot's progress, colour and status text in the slot model, and enables
// the device for downloading. A learned location is saved once the events at
// hand are handled, so that many devices arriving at once cost one write of
// Config.ini; a location the file cannot keep is told.
#pragma once

#include "engine_event.h"
#include "engine_library.h"
#include "slot_model.h"
#include "station_config.h"

#include <QObject>

#include <functional>

class DeviceEvents {
public:
    using Message = std::function<void(const QString& text)>;

    DeviceEvents(SlotModel& model, const StationConfig& config, const EngineLibrary& engine, Message tell)
        : model_(model), config_(config), engine_(engine), tell_(std::move(tell))
    {
    }
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    void handle(const EngineEvent& event);

private:
    int slot_of(const QString& location);
    // What the save left out, for the operator; empty when all is saved.
    QString save_locations();
    void show_progress(int port, int progress, const QString& status);
    void show_status(int port, const QString& status);

    SlotModel& model_;
    const StationConfig& config_;
    const EngineLibrary& engine_;
    Message tell_;
    bool save_pending_ = false;
    QObject save_context_;  // a pending save goes with the handler
};
