/*
 * Reads plan command members by type. find_member treats a non-object command, an absent member
 * and a JSON null alike. The plan_ readers give the absent default and report a wrong type as
 * false. The command_ readers turn that false into the empty text, 0 or false.
 */
#include "plan/plan_members.h"

#include <string_view>

namespace {

const Json::Value* find_member(const Json::Value& command, const char* member)
{
    if (!command.isObject())
        return nullptr;
    const Json::Value* found = command.find(member, member + std::char_traits<char>::length(member));
    return found && !found->isNull() ? found : nullptr;
}

}  // namespace

bool plan_scalar_text(const Json::Value& value, std::string& text)
{
    // isUInt64 is tried first so that values of 2^63 and above still read as their digits; a
    // negative integer falls through to isInt64, so -3 gives "-3".
    if (value.isNull())
        text.clear();
    else if (value.isString())
        text = value.asString();
    else if (value.isUInt64())
        text = std::to_string(value.asUInt64());
    else if (value.isInt64())
        text = std::to_string(value.asInt64());
    else if (value.isBool() || value.isDouble())
        text = value.asString();
    else
        return false;
    return true;
}

bool plan_member_text(const Json::Value& command, const char* member, std::string& text)
{
    const Json::Value* value = find_member(command, member);
    if (!value) {
        text.clear();
        return true;
    }
    return plan_scalar_text(*value, text);
}

bool plan_member_uint64(const Json::Value& command, const char* member, uint64_t& value)
{
    const Json::Value* found = find_member(command, member);
    if (!found) {
        value = 0;
        return true;
    }
    if (!found->isUInt64())
        return false;
    value = found->asUInt64();
    return true;
}

bool plan_member_flag(const Json::Value& command, const char* member, bool& value)
{
    const Json::Value* found = find_member(command, member);
    // `value` is set even for a wrong type, where it is false; the return says only whether the
    // member was absent, null or a boolean.
    value = found && found->isBool() && found->asBool();
    return !found || found->isBool();
}

std::string command_text(const Json::Value& command, const char* member)
{
    std::string text;
    return plan_member_text(command, member, text) ? text : std::string();
}

uint64_t command_uint64(const Json::Value& command, const char* member)
{
    uint64_t value = 0;
    return plan_member_uint64(command, member, value) ? value : 0;
}

bool command_flag(const Json::Value& command, const char* member)
{
    bool value = false;
    return plan_member_flag(command, member, value) && value;
}
