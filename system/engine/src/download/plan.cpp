/*
 * Parses the download plan, a JSON array of command objects, and checks the type of each known
 * member so that later reads never meet a wrong type. plan_parse reads the whole text at once.
 * plan_read_commands parses one command at a time from the pieces PlanScanner yields and hands
 * each checked command to a visitor. The command_* readers return empty text, 0 or false for a
 * member that is absent, null or of another type.
 */
#include "download/plan.h"

#include "download/plan_scan.h"

#include <exception>
#include <memory>
#include <string_view>

namespace {

// Members read with command_text. Numbers and booleans are accepted too and read as their text, so
// 2 reads as "2".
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
    // A member holding JSON null counts as absent, both for the checks and for the readers.
    return found && !found->isNull() ? found : nullptr;
}

bool is_progress(const Json::Value& command)
{
    return command_text(command, "command") == "progress";
}

// The first member of `command` whose type its reader cannot take, or null.
const char* bad_member(const Json::Value& command, const char*& expected)
{
    // The checks run in a fixed order (text members, then value, weight and productionOnly), so
    // the first bad member in that order is the one reported.
    for (const char* name : TEXT_MEMBERS) {
        const Json::Value* v = find_member(command, name);
        if (v && !is_scalar(*v)) {
            expected = "a text";
            return name;
        }
    }
    const Json::Value* value = find_member(command, "value");
    // A progress command's value must be an unsigned integer, while any other command's value is
    // read as text. For example, {"command":"progress","value":-1} reports 'value' as not an
    // unsigned integer.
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

// The plan's reader settings. `one_value`: the text must be one value and
// nothing after it, so that a command read alone ends where the scan found
// its end.
std::unique_ptr<Json::CharReader> plan_reader(bool one_value)
{
    Json::CharReaderBuilder builder;
    // Comments in the plan are accepted but discarded.
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    builder["failIfExtra"] = one_value;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool good_command(const Json::Value& command)
{
    const char* expected = nullptr;
    return command.isObject() && !bad_member(command, expected);
}

}  // namespace

bool plan_parse(const std::string& text, Json::Value& commands, std::string& error)
{
    std::unique_ptr<Json::CharReader> reader = plan_reader(false);
    commands = Json::Value();
    // Reader exceptions become the error text instead of escaping to the caller.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &commands, &error))
            return false;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return check_shape(commands, error);
}

bool plan_read_commands(const std::string& text, const std::function<bool(Json::Value&)>& visit)
{
    std::unique_ptr<Json::CharReader> reader = plan_reader(true);
    PlanScanner scanner(text);
    std::string_view piece;
    Json::Value command;
    while (scanner.next(piece)) {
        try {
            // A failed parse gives no error text; the caller learns only that reading stopped.
            if (!reader->parse(piece.data(), piece.data() + piece.size(), &command, nullptr))
                return false;
        } catch (const std::exception&) {
            return false;
        }
        // A command of the wrong shape, or a visitor returning false, ends the walk with false and
        // skips the remaining commands.
        if (!good_command(command) || !visit(command))
            return false;
    }
    return !scanner.stopped();
}

std::string command_text(const Json::Value& command, const char* member)
{
    const Json::Value* v = find_member(command, member);
    return v && is_scalar(*v) ? v->asString() : std::string();
}

uint64_t command_uint64(const Json::Value& command, const char* member)
{
    const Json::Value* v = find_member(command, member);
    // Negative, fractional or text values read as 0, so 0 also stands for an absent member.
    return v && v->isUInt64() ? v->asUInt64() : 0;
}

bool command_flag(const Json::Value& command, const char* member)
{
    const Json::Value* v = find_member(command, member);
    // A member that is not a JSON boolean, such as the text "true", reads as false.
    return v && v->isBool() && v->asBool();
}
