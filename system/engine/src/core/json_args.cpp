/*
 * Parses a JSON text with jsoncpp and reads typed members from the result. Each type mismatch is
 * collected as one "* ..." line in the reader instead of being thrown. The caller checks ok()
 * after its reads and passes errors() to report_argument_error, which prints the same message that
 * a parse failure prints.
 */
#include "core/json_args.h"

#include <ovrix_texts.h>

#include <cstdio>

bool parse_argument(const char* text, Json::Value& root)
{
    std::string copy = text ? text : "";
    Json::Reader reader;
    // The third argument, false, drops comments. A null text never reaches the reader and is
    // reported as "no text given".
    if (text && reader.parse(copy, root, false))
        return true;
    report_argument_error(text ? reader.getFormattedErrorMessages() : "* no text given\n");
    return false;
}

void report_argument_error(const std::string& errors)
{
    fprintf(stderr, OVRIX_LOG_BAD_DOCUMENT "\n%s\n", errors.c_str());
}

MemberReader::MemberReader(const Json::Value& root)
    : root_(root)
{
    // A null root counts as an empty object, so every member read gives its fallback without an
    // error.
    if (!root.isObject() && !root.isNull())
        errors_ = "* the document is not an object\n";
}

void MemberReader::wrong_type(const char* name, const char* expected)
{
    errors_ += std::string("* member '") + name + "' is not " + expected + "\n";
}

const Json::Value* MemberReader::member(const char* name)
{
    // An explicit null member is treated like a missing one: it gives the fallback and adds no
    // error line.
    if (!root_.isObject())
        return nullptr;
    const Json::Value* found = root_.find(name, name + std::char_traits<char>::length(name));
    return found && !found->isNull() ? found : nullptr;
}

bool MemberReader::is_null(const char* name) const
{
    if (!root_.isObject())
        return true;
    const Json::Value* found = root_.find(name, name + std::char_traits<char>::length(name));
    return !found || found->isNull();
}

Json::Value MemberReader::value(const char* name) const
{
    return root_.isObject() ? root_.get(name, Json::Value()) : Json::Value();
}

std::string MemberReader::text(const char* name)
{
    const Json::Value* v = member(name);
    if (!v)
        return {};
    // What counts as a text here (and, below, as a bool or an int) is whatever jsoncpp's
    // isConvertibleTo accepts for that type.
    if (v->isConvertibleTo(Json::stringValue))
        return v->asString();
    wrong_type(name, "a text");
    return {};
}

bool MemberReader::flag(const char* name)
{
    const Json::Value* v = member(name);
    if (!v)
        return false;
    if (v->isConvertibleTo(Json::booleanValue))
        return v->asBool();
    wrong_type(name, "a bool");
    return false;
}

int32_t MemberReader::int32(const char* name)
{
    const Json::Value* v = member(name);
    if (!v)
        return 0;
    if (v->isConvertibleTo(Json::intValue))
        return v->asInt();
    wrong_type(name, "a 32-bit integer");
    return 0;
}

uint64_t MemberReader::uint64(const char* name)
{
    const Json::Value* v = member(name);
    if (!v)
        return 0;
    // Accepts an unsigned 64-bit integer, or a double that jsoncpp says fits an unsigned int.
    if (v->isUInt64() || (v->isDouble() && v->isConvertibleTo(Json::uintValue)))
        return v->asUInt64();
    wrong_type(name, "an unsigned integer");
    return 0;
}
