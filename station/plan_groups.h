// The command groups that a download plan (the package's download.json) gives
// to its factory partitions.
#pragma once

#include <QByteArray>
#include <QStringList>

// The names the scans look for, in their order.
inline const QStringList STARTUP_GROUP_NAMES{"factory", "factory_a", "factory_b", "factory"};
inline const QStringList SETTINGS_GROUP_NAMES{"factory_a", "factory_a", "factory_b", "factory"};

struct PlanGroups {
    bool readable = false;  // the text is a plan: an array of command objects
    bool found = false;     // some command names one of the names
    QStringList groups;     // each group once, in the order of the names
};

// For each name, the first command with a text member equal to it gives its
// `group` text as it stands; a command without a group gives none.
PlanGroups plan_groups(const QByteArray& plan, const QStringList& names);
