#include "engine_event.h"

#include <ovrix.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <exception>
#include <memory>

namespace {

// The time a log line begins with: "HH:MM:SS.mmm ".
const QRegularExpression LOG_TIME(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));

// The commands of a download-init event read as the engine's plan.
PlanGroups loaded_groups(const QByteArray& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value event;
    try {
        if (!reader->parse(text.constData(), text.constData() + text.size(), &event, nullptr) || !event.isObject())
            return {};
    } catch (const std::exception&) {
        return {};
    }
    return loaded_plan_groups(event["commands"], STARTUP_GROUP_NAMES);
}

}  // namespace

std::optional<EngineEvent> decode_event(const QByteArray& text)
{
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
    if (event.code == OVRIX_EVENT_DOWNLOAD_INIT && event.has_commands)
        event.loaded_groups = loaded_groups(text);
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
