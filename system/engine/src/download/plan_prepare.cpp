// The start's filter of the plan, over the commands as they are stored.
#include "download/plan.h"

#include <cstdio>
#include <set>

namespace {

// A command counts as progress only when command_text reads its "command" member as exactly
// "progress".
bool is_progress(const Json::Value& command)
{
    return command_text(command, "command") == "progress";
}

// A null value succeeds and leaves the set empty. A null element is refused before
// plan_scalar_text sees it. Repeated names collapse in the set.
bool read_groups(const Json::Value& disabled, std::set<std::string>& groups, std::string& error)
{
    if (disabled.isNull())
        return true;
    if (!disabled.isArray()) {
        error = "disabledGroups is not an array";
        return false;
    }
    for (const Json::Value& group : disabled) {
        std::string text;
        if (group.isNull() || !plan_scalar_text(group, text)) {
            error = "disabledGroups holds an element that is not a text";
            return false;
        }
        groups.insert(text);
    }
    return true;
}

Json::Value command_of_kind(const char* kind)
{
    Json::Value command(Json::objectValue);
    command["command"] = kind;
    return command;
}

// Every command flagged productionOnly adds its group. Its unflagged commands in that group are
// then dropped with it.
void production_only_groups(const PlanStore& commands, std::set<std::string>& groups)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        Json::Value command = commands.command(i);
        if (command_flag(command, "productionOnly"))
            groups.insert(command_text(command, "group"));
    }
}

// Drops the commands of `groups`; returns the sum of their weights.
uint64_t drop_groups(PlanStore& commands, const std::set<std::string>& groups)
{
    uint64_t removed = 0;
    // Each dropped command's "weight" adds to the sum as a uint64_t. Kept commands add nothing.
    commands.keep_if([&](const Json::Value& command) {
        if (!groups.count(command_text(command, "group")))
            return true;
        removed += command_uint64(command, "weight");
        return false;
    });
    return removed;
}

void lower_first_progress(PlanStore& commands, uint64_t removed)
{
    for (size_t i = 0; i < commands.size(); ++i) {
        Json::Value command = commands.command(i);
        if (!is_progress(command))
            continue;
        uint64_t value = command_uint64(command, "value");
        // The subtraction is clamped. A value of 100 with 30 removed gives 70; with 130 removed it
        // gives 0 instead of wrapping.
        command["value"] = Json::UInt64(value > removed ? value - removed : 0);
        commands.replace(i, command);
        // Only the first progress command is lowered; any later one keeps its value.
        return;
    }
}

}  // namespace

bool plan_prepare(PlanStore& commands, const Json::Value& disabled_groups,
                  const PlanOptions& options, std::string& error)
{
    std::set<std::string> groups;
    // The groups are read before anything is appended, so a malformed disabledGroups leaves the
    // store untouched.
    if (!read_groups(disabled_groups, groups, error))
        return false;
    if (options.reboot)
        commands.append(command_of_kind("reboot"));
    if (options.auto_boot)
        commands.append(command_of_kind("go"));
    // In production mode reboot and go are still appended, but no group is dropped, not even named
    // ones.
    if (options.production_mode) {
        printf("download engine running in production mode!\n");
        return true;
    }
    printf("download engine running in upgrade mode!\n");
    // Named groups take precedence. The productionOnly groups are collected only when none were
    // named.
    if (groups.empty())
        production_only_groups(commands, groups);
    if (!groups.empty())
        lower_first_progress(commands, drop_groups(commands, groups));
    return true;
}
