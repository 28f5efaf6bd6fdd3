/*
 * Runs the plan through the plan layer's reader and collects every command whose text members
 * equal one of the wanted names, with its plan index and group text. After a successful read,
 * every collected command must carry a group that is UTF-8 text. The first one that does not is
 * reported as unguarded, and no groups are given. Otherwise the groups are listed name by name,
 * each group once.
 */
#include "plan_groups.h"

#include "plan/plan_reader.h"

#include <QSet>

#include <algorithm>
#include <vector>

namespace {

// The reader's reason as the station shows it: one line, cut to a length.
constexpr qsizetype ERROR_LENGTH = 300;

struct NamingCommand {
    size_t index;  // in the plan
    qsizetype name;
    std::string group;
};

// The command, once for each of `names` that one of its texts equals.
void collect(const Json::Value& command, size_t index, const std::vector<std::string>& names,
             std::vector<NamingCommand>& out)
{
    // A command matching several names is recorded once per name.
    std::vector<std::string> texts;
    for (const char* member : PLAN_TEXT_MEMBERS)
        texts.push_back(command_text(command, member));
    for (size_t n = 0; n < names.size(); ++n)
        if (std::find(texts.begin(), texts.end(), names[n]) != texts.end())
            out.push_back({index, static_cast<qsizetype>(n), command_text(command, "group")});
}

// A group that the start's document can carry as it is.
bool is_utf8_text(const std::string& text)
{
    // Decoding replaces malformed sequences, so the text comes back byte for byte only when it was
    // valid UTF-8.
    QByteArray bytes = QByteArray::fromStdString(text);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

QString unguarded(const NamingCommand& command, const QStringList& names)
{
    // Names the failing command by its plan index and matched name, e.g. "command 4 names
    // factory_a and has no group".
    QString which = QStringLiteral("command %1 names %2").arg(command.index).arg(names[command.name]);
    if (command.group.empty())
        return which + QStringLiteral(" and has no group");
    if (!is_utf8_text(command.group))
        return which + QStringLiteral(" in a group that is no UTF-8 text");
    return {};
}

// For each name in order, the groups of its commands in plan order; each once.
QStringList groups_by_name(const std::vector<NamingCommand>& naming, qsizetype names)
{
    QStringList groups;
    QSet<QString> taken;
    // Names are the outer loop, so a group keeps the place of the earliest name that uses it:
    // factory_b in group X before factory_a in group Y gives Y, X for names factory_a, factory_b.
    for (qsizetype n = 0; n < names; ++n)
        for (const NamingCommand& command : naming) {
            QString group = QString::fromStdString(command.group);
            if (command.name == n && !taken.contains(group)) {
                taken.insert(group);
                groups.append(group);
            }
        }
    return groups;
}

std::vector<std::string> names_of(const QStringList& names)
{
    std::vector<std::string> wanted;
    for (const QString& name : names)
        wanted.push_back(name.toStdString());
    return wanted;
}

PlanGroups groups_of(const std::vector<NamingCommand>& naming, const QStringList& names)
{
    PlanGroups result;
    result.readable = true;
    // found stays true even when an unguarded command returns early with groups left empty.
    result.found = !naming.empty();
    for (const NamingCommand& command : naming) {
        result.unguarded = unguarded(command, names);
        if (!result.unguarded.isEmpty())
            return result;
    }
    result.groups = groups_by_name(naming, names.size());
    return result;
}

}  // namespace

PlanGroups plan_groups(const std::string& plan, const QStringList& names)
{
    std::vector<std::string> wanted = names_of(names);
    std::vector<NamingCommand> naming;
    size_t index = 0;
    auto visit = [&](Json::Value& command, bool) {
        collect(command, index++, wanted, naming);
        return true;
    };
    // If the reader starts over, the commands seen so far are dropped and the count restarts, so
    // indexes remain plan positions.
    auto restart = [&] {
        naming.clear();
        index = 0;
    };
    std::string error;
    if (!plan_read(plan, visit, restart, error)) {
        PlanGroups unread;
        // simplified() folds line breaks and runs of blanks into single spaces, giving one line
        // before the cut.
        unread.error = QString::fromStdString(error).simplified().left(ERROR_LENGTH);
        return unread;
    }
    return groups_of(naming, names);
}
