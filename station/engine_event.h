// What the station reads from one engine event text.
#pragma once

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
    // The download-init event names the plan when the package loaded.
    bool has_commands = false;
};

// Nullopt for a text that is not a JSON object.
std::optional<EngineEvent> decode_event(const QByteArray& text);

// Whether the station acts on the event at all: device events and the
// download-init event; log lines and the other answers change nothing.
bool concerns_station(const EngineEvent& event);
