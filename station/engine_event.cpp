#include "engine_event.h"

#include <ovrix.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// The time a log line begins with: "HH:MM:SS.mmm ".
const QRegularExpression LOG_TIME(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));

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
