// What the station reads from one engine event text.
#pragma once

#include "plan_groups.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct EngineEvent {
    int code = -1;
    // The device members (those of the device arrival and change events).
    bool device = false;
    QString path;
    QString location;
    std::optional<QString> status;
    std::optional<int> progress;
    // The download-init event names the plan when the package loaded; the
    // factory groups of that plan, as the engine read it (readable only for
    // the event in the engine's own layout).
    bool has_commands = false;
    PlanGroups loaded_groups;
    // A log line of the engine's own (its locationInfo names no device), and
    // its text without the time.
    bool engine_line = false;
    QString message;
};

// Nullopt for a text that is not a JSON object.
std::optional<EngineEvent> decode_event(const QByteArray& text);

// Whether the station acts on the event at all: device events, the
// download-init event and the engine's own log lines (the reasons of a
// package it refuses); device log lines and the other answers change nothing.
bool concerns_station(const EngineEvent& event);
