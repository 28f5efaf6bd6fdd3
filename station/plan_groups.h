// The command groups that a download plan (the package's download.json) gives
// to its factory partitions, read as the engine reads the plan: with the plan
// layer's reader, the same member reads and the group text the engine
// compares.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

// The names the scans look for, in their order.
inline const QStringList STARTUP_GROUP_NAMES{"factory", "factory_a", "factory_b", "factory"};
inline const QStringList SETTINGS_GROUP_NAMES{"factory_a", "factory_a", "factory_b", "factory"};

struct PlanGroups {
    bool readable = false;  // the engine's reader takes the text
    QString error;          // else why not, as the reader says
    bool found = false;     // some command names one of the names
    QStringList groups;     // each group once, in the order of the names
    // Why a command naming one of them cannot be left out by its group
    // (it has none, or the group is no UTF-8 text); empty when every one can.
    QString unguarded;
};

// Every command with a text member (as the engine reads it) equal to one of
// `names` gives its group: for each name in order, the groups of its
// commands in plan order.
PlanGroups plan_groups(const std::string& plan, const QStringList& names);

