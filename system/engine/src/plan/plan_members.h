// The members of one download plan command as every reader takes them: the
// executor, the start's filter, the image names and the station's guard.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// The members read as texts, in the order the shape check looks at them.
// "value" is a text too, except in a "progress" command.
constexpr const char* PLAN_TEXT_MEMBERS[] = {
    "command", "group", "version-bootrom", "name", "image", "partition", "value",
};

// A member as text: a text as it is, an integer as its decimal digits (also
// one written with a point or an exponent, such as 7.0 or 7e0), a boolean as
// "true" or "false", another number as jsoncpp writes it; absent or null as
// the empty text. False for an array or an object.
bool plan_member_text(const Json::Value& command, const char* member, std::string& text);

// A member as an unsigned 64-bit integer: absent or null is 0. False for any
// other value that is not a non-negative integer.
bool plan_member_uint64(const Json::Value& command, const char* member, uint64_t& value);

// A member as a boolean: absent or null is false. False for any other value
// that is not a boolean.
bool plan_member_flag(const Json::Value& command, const char* member, bool& value);

// The same reads for a command whose shape has been checked: a member of
// another type reads as the empty text, 0 or false. Never throw.
std::string command_text(const Json::Value& command, const char* member);
uint64_t command_uint64(const Json::Value& command, const char* member);
bool command_flag(const Json::Value& command, const char* member);

// A JSON scalar as text, by the same rule (disabledGroups' elements); false
// for an array or an object.
bool plan_scalar_text(const Json::Value& value, std::string& text);
