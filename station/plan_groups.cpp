#include "plan_groups.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace {

bool names(const QJsonObject& command, const QString& name)
{
    for (auto it = command.begin(); it != command.end(); ++it)
        if (it.value().isString() && it.value().toString() == name)
            return true;
    return false;
}

// The group as the engine compares it: a text, or an integer's digits.
QString group_text(const QJsonObject& command)
{
    QJsonValue group = command.value(QLatin1String("group"));
    if (group.isString())
        return group.toString();
    if (group.isDouble() && group.toDouble() == static_cast<double>(group.toInteger()))
        return QString::number(group.toInteger());
    return {};
}

std::optional<QJsonArray> commands_of(const QByteArray& plan)
{
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(plan, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QJsonArray commands = doc.array();
    for (const QJsonValue& command : commands)
        if (!command.isObject())
            return std::nullopt;
    return commands;
}

}  // namespace

PlanGroups plan_groups(const QByteArray& plan, const QStringList& wanted)
{
    PlanGroups result;
    std::optional<QJsonArray> commands = commands_of(plan);
    if (!commands)
        return result;
    result.readable = true;
    for (const QString& name : wanted) {
        for (const QJsonValue& value : *commands) {
            QJsonObject command = value.toObject();
            if (!names(command, name))
                continue;
            result.found = true;
            QString group = group_text(command);
            if (!group.isEmpty() && !result.groups.contains(group))
                result.groups.append(group);
            break;
        }
    }
    return result;
}
