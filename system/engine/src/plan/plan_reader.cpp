#include "plan/plan_reader.h"

#include "plan/plan_scan.h"

#include <exception>
#include <memory>
#include <string_view>

namespace {

bool is_progress(const Json::Value& command)
{
    return command_text(command, "command") == "progress";
}

bool has_control_character(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Why a text member cannot be taken, or null.
const char* bad_text(const Json::Value& command, const char* member)
{
    std::string text;
    if (!plan_member_text(command, member, text))
        return "is not a text";
    if (has_control_character(text))
        return "holds a control character";
    return nullptr;
}

// The first member of `command` that its reader cannot take, or null; `why`
// says what is wrong with it.
const char* bad_member(const Json::Value& command, const char*& why)
{
    bool progress = is_progress(command);
    for (const char* member : PLAN_TEXT_MEMBERS) {
        if (progress && std::string_view(member) == "value")
            continue;
        if ((why = bad_text(command, member)))
            return member;
    }
    uint64_t count = 0;
    if (progress && !plan_member_uint64(command, "value", count)) {
        why = "is not an unsigned integer";
        return "value";
    }
    if (!plan_member_uint64(command, "weight", count)) {
        why = "is not an unsigned integer";
        return "weight";
    }
    bool flag = false;
    if (!plan_member_flag(command, "productionOnly", flag)) {
        why = "is not a boolean";
        return "productionOnly";
    }
    return nullptr;
}

bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// A NUL in a name or a text at any depth of `value`. The event writer ends a
// text at its first NUL, so the host would be shown another command than the
// one that runs.
bool nul_inside(const Json::Value& value)
{
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        return value.getString(&begin, &end) && holds_nul(std::string_view(begin, end - begin));
    }
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (holds_nul(it.name()) || nul_inside(*it))
                return true;
    } else if (value.isArray()) {
        for (const Json::Value& element : value)
            if (nul_inside(element))
                return true;
    }
    return false;
}

// What is wrong with a command object; empty when its readers take it.
std::string command_fault(const Json::Value& command)
{
    const char* why = nullptr;
    if (const char* member = bad_member(command, why))
        return std::string("member '") + member + "' " + why;
    for (auto it = command.begin(); it != command.end(); ++it) {
        if (has_control_character(it.name()))
            return "a member name holds a control character";
        if (nul_inside(*it))
            return "member '" + it.name() + "' holds a NUL";
    }
    return {};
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
        std::string fault = command_fault(command);
        if (!fault.empty()) {
            error = "command " + std::to_string(i) + ": " + fault;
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
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    builder["failIfExtra"] = one_value;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool good_command(const Json::Value& command)
{
    return command.isObject() && command_fault(command).empty();
}

}  // namespace

bool plan_parse(const std::string& text, Json::Value& commands, std::string& error)
{
    std::unique_ptr<Json::CharReader> reader = plan_reader(false);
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

bool plan_read_commands(const std::string& text, const std::function<bool(Json::Value&)>& visit)
{
    std::unique_ptr<Json::CharReader> reader = plan_reader(true);
    PlanScanner scanner(text);
    std::string_view piece;
    Json::Value command;
    while (scanner.next(piece)) {
        try {
            if (!reader->parse(piece.data(), piece.data() + piece.size(), &command, nullptr))
                return false;
        } catch (const std::exception&) {
            return false;
        }
        if (!good_command(command) || !visit(command))
            return false;
    }
    return !scanner.stopped();
}

bool plan_read(const std::string& text, const std::function<bool(Json::Value& command, bool whole)>& visit,
               const std::function<void()>& restart, std::string& error)
{
    error.clear();
    if (plan_read_commands(text, [&visit](Json::Value& command) { return visit(command, false); }))
        return true;
    restart();
    Json::Value whole;
    if (!plan_parse(text, whole, error))
        return false;
    for (Json::Value& command : whole)
        if (!visit(command, true))
            return false;
    return true;
}
