#include "engine_event.h"

#include <ovrix.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <string>

namespace {

// The time a log line begins with: "HH:MM:SS.mmm ".
const QRegularExpression LOG_TIME(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));

// The download-init event of a loaded package as the engine writes it:
// "commands" first, then "event" and "partitions", one member a line.
const QByteArray INIT_HEAD = "{\n   \"commands\" : ";
const QByteArray INIT_TAIL = ",\n   \"event\" : 1,\n   \"partitions\" : ";

// That event, with the factory groups of its commands read a command at a
// time by the plan reader, never as one tree of a plan that may hold
// millions of commands. Nullopt for a text in another layout.
std::optional<EngineEvent> decode_loaded_init(const QByteArray& text)
{
    if (!text.startsWith(INIT_HEAD))
        return std::nullopt;
    qsizetype tail = text.lastIndexOf(INIT_TAIL);
    if (tail < INIT_HEAD.size())
        return std::nullopt;
    EngineEvent event;
    event.code = OVRIX_EVENT_DOWNLOAD_INIT;
    event.has_commands = true;
    std::string commands(text.constData() + INIT_HEAD.size(), static_cast<size_t>(tail - INIT_HEAD.size()));
    event.loaded_groups = plan_groups(commands, STARTUP_GROUP_NAMES);
    return event;
}

}  // namespace

std::optional<EngineEvent> decode_event(const QByteArray& text)
{
    if (std::optional<EngineEvent> init = decode_loaded_init(text))
        return init;
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    QJsonObject object = doc.object();
    EngineEvent event;
    event.code = object.value(QLatin1String("event")).toInt(-1);
    event.device = object.contains(QLatin1String("locationInfo")) && object.contains(QLatin1String("displayName"));
    event.path = object.value(QLatin1String("path")).toString();
    event.location = object.value(QLatin1String("locationInfo")).toString();
    QJsonValue status = object.value(QLatin1String("status"));
    if (status.isString())
        event.status = status.toString();
    QJsonValue progress = object.value(QLatin1String("progress"));
    if (progress.isDouble())
        event.progress = progress.toInt();
    event.has_commands = object.contains(QLatin1String("commands"));
    event.engine_line = event.code == OVRIX_EVENT_SYSTEM_LOG && object.contains(QLatin1String("locationInfo")) &&
                        event.location.isEmpty();
    if (event.engine_line)
        event.message = object.value(QLatin1String("message")).toString().remove(LOG_TIME).trimmed();
    return event;
}

bool concerns_station(const EngineEvent& event)
{
    return event.device || event.code == OVRIX_EVENT_DOWNLOAD_INIT || event.engine_line;
}
