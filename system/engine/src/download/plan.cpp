#include "download/plan.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <utility>

namespace {

constexpr const char* TEXT_MEMBERS[] = {
    "command", "group", "version-bootrom", "name", "image", "partition",
};

bool is_scalar(const Json::Value& value)
{
    return value.isString() || value.isNumeric() || value.isBool();
}

const Json::Value* find_member(const Json::Value& command, const char* member)
{
    if (!command.isObject())
        return nullptr;
    const Json::Value* found = command.find(member, member + std::char_traits<char>::length(member));
    return found && !found->isNull() ? found : nullptr;
}

bool is_progress(const Json::Value& command)
{
    return command_text(command, "command") == "progress";
}

// The first member of `command` whose type its reader cannot take, or null.
const char* bad_member(const Json::Value& command, const char*& expected)
{
    for (const char* name : TEXT_MEMBERS) {
        const Json::Value* v = find_member(command, name);
        if (v && !is_scalar(*v)) {
            expected = "a text";
            return name;
        }
    }
    const Json::Value* value = find_member(command, "value");
    if (value && (is_progress(command) ? !value->isUInt64() : !is_scalar(*value))) {
        expected = is_progress(command) ? "an unsigned integer" : "a text";
        return "value";
    }
    const Json::Value* weight = find_member(command, "weight");
    if (weight && !weight->isUInt64()) {
        expected = "an unsigned integer";
        return "weight";
    }
    const Json::Value* production_only = find_member(command, "productionOnly");
    if (production_only && !production_only->isBool()) {
        expected = "a boolean";
        return "productionOnly";
    }
    return nullptr;
}

bool check_shape(const Json::Value& commands, std::string& error)
{
    if (!commands.isArray()) {
        error = "the plan is not an array of commands";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < commands.size(); ++i) {
        const Json::Value& command = commands[i];
        if (!command.isObject()) {
            error = "command " + std::to_string(i) + " is not an object";
            return false;
        }
        const char* expected = nullptr;
        if (const char* member = bad_member(command, expected)) {
            error = "command " + std::to_string(i) + ": member '" + member + "' is not " + expected;
            return false;
        }
    }
    return true;
}

bool read_groups(const Json::Value& disabled, std::set<std::string>& groups, std::string& error)
{
    if (disabled.isNull())
        return true;
    if (!disabled.isArray()) {
        error = "disabledGroups is not an array";
        return false;
    }
    for (const Json::Value& group : disabled) {
        if (!is_scalar(group)) {
            error = "disabledGroups holds an element that is not a text";
            return false;
        }
        groups.insert(group.asString());
    }
    return true;
}

void production_only_groups(const Json::Value& commands, std::set<std::string>& groups)
{
    for (const Json::Value& command : commands)
        if (command_flag(command, "productionOnly"))
            groups.insert(command_text(command, "group"));
}

// Drops the commands of `groups`; returns the sum of their weights.
uint64_t drop_groups(Json::Value& commands, const std::set<std::string>& groups)
{
    Json::Value kept(Json::arrayValue);
    uint64_t removed = 0;
    for (Json::Value& command : commands) {
        if (groups.count(command_text(command, "group")))
            removed += command_uint64(command, "weight");
        else
            kept.append(std::move(command));
    }
    commands.swap(kept);
    return removed;
}

void lower_first_progress(Json::Value& commands, uint64_t removed)
{
    for (Json::Value& command : commands) {
        if (!is_progress(command))
            continue;
        uint64_t value = command_uint64(command, "value");
        command["value"] = Json::UInt64(value > removed ? value - removed : 0);
        return;
    }
}

}  // namespace

bool plan_parse(const std::string& text, Json::Value& commands, std::string& error)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    commands = Json::Value();
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &commands, &error))
            return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return check_shape(commands, error);
}

std::string command_text(const Json::Value& command, const char* member)
{
    const Json::Value* v = find_member(command, member);
    return v && is_scalar(*v) ? v->asString() : std::string();
}

uint64_t command_uint64(const Json::Value& command, const char* member)
{
    const Json::Value* v = find_member(command, member);
    return v && v->isUInt64() ? v->asUInt64() : 0;
}

bool command_flag(const Json::Value& command, const char* member)
{
    const Json::Value* v = find_member(command, member);
    return v && v->isBool() && v->asBool();
}

bool plan_prepare(Json::Value& commands, const Json::Value& disabled_groups,
                  const PlanOptions& options, std::string& error)
{
    std::set<std::string> groups;
    if (!read_groups(disabled_groups, groups, error))
        return false;
    if (options.reboot)
        commands.append(Json::Value(Json::objectValue))["command"] = "reboot";
    if (options.auto_boot)
        commands.append(Json::Value(Json::objectValue))["command"] = "go";
    if (options.production_mode) {
        printf("download engine running in production mode!\n");
        return true;
    }
    printf("download engine running in upgrade mode!\n");
    if (groups.empty())
        production_only_groups(commands, groups);
    if (!groups.empty())
        lower_first_progress(commands, drop_groups(commands, groups));
    return true;
}
