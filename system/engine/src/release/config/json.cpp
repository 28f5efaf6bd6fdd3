/*
 * Reads configuration JSON by the typed rules the release configuration uses. Each reader goes
 * through release_member, which turns a missing member or a null object into the shared null
 * value. The reader then returns a neutral value for null, or checks the type and throws
 * ReleaseError with a text built from release_describe and type_name. Parsing is bounded by a
 * nesting limit and reports failure as false rather than by throwing. release_find_named ties
 * these together to search lists by a member's text.
 */
#include "release/config/json.h"

#include "release/config/size.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

const char* type_name(const Json::Value& value)
{
    // Integers and reals share "a number", so messages never tell them apart.
    switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return "a number";
    case Json::stringValue: return "a text";
    case Json::booleanValue: return "a bool";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
    }
    return "a value";
}

std::string member_what(const Json::Value& object, const char* name)
{
    return std::string("member \"") + name + "\" of " + release_describe(object);
}

[[noreturn]] void wrong(const std::string& what, const Json::Value& value, const char* expected)
{
    throw ReleaseError(what + " is " + type_name(value) + ", not " + expected);
}

const Json::Value& empty_array()
{
    // A static array lets release_array return a reference for a missing member.
    static const Json::Value empty(Json::arrayValue);
    return empty;
}

// No configuration nests deeper; deeper texts are refused with the file's message.
constexpr int NESTING_LIMIT = 256;

}  // namespace

bool release_parse_json(const std::string& text, Json::Value& document)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = NESTING_LIMIT;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        // Syntax errors return false. An exception from the reader, such as one past the stack
        // limit, is caught, so too deep a text also reads as false.
        return reader->parse(text.data(), text.data() + text.size(), &document, &errors);
    } catch (const Json::Exception&) {
        return false;
    }
}

std::string release_describe(const Json::Value& value)
{
    if (value.isObject()) {
        static constexpr char NAME[] = "name";
        // find looks the member up without adding it. A name that is not a text falls back to the
        // type, e.g. {"name": 3} is described as "an object".
        const Json::Value* name = value.find(NAME, NAME + sizeof NAME - 1);
        if (name && name->isString())
            return "\"" + name->asString() + "\"";
    }
    return type_name(value);
}

const Json::Value& release_member(const Json::Value& object, const char* name)
{
    // A null object reads like one without the member, so lookups chained through a missing object
    // end in null instead of throwing.
    if (object.isNull())
        return Json::Value::nullSingleton();
    if (!object.isObject())
        throw ReleaseError(std::string("looking up member \"") + name + "\" in " + type_name(object) +
                           ", not an object");
    const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
    return found ? *found : Json::Value::nullSingleton();
}

bool release_has(const Json::Value& object, const char* name)
{
    return !release_member(object, name).isNull();
}

std::string release_value_text(const Json::Value& value, const std::string& what)
{
    if (value.isNull())
        return {};
    // Numbers and bools read as their text through asString, e.g. 5 as "5" and true as "true".
    if (value.isArray() || value.isObject())
        wrong(what, value, "a text");
    return value.asString();
}

std::string release_text(const Json::Value& object, const char* name)
{
    return release_value_text(release_member(object, name), member_what(object, name));
}

bool release_flag(const Json::Value& object, const char* name)
{
    const Json::Value& value = release_member(object, name);
    if (value.isNull())
        return false;
    // Numbers are taken as flags too: 0 is false, any other number true.
    if (!value.isBool() && !value.isNumeric())
        wrong(member_what(object, name), value, "a bool");
    return value.asBool();
}

int64_t release_int(const Json::Value& object, const char* name, int64_t min, int64_t max)
{
    const Json::Value& value = release_member(object, name);
    if (value.isNull())
        return 0;
    if (!value.isNumeric())
        wrong(member_what(object, name), value, "an integer");
    // A real with no fraction passes, so 3.0 reads as 3, while 2.5 throws.
    if (value.type() == Json::realValue && std::trunc(value.asDouble()) != value.asDouble())
        throw ReleaseError(member_what(object, name) + " is the fraction " + value.asString() + ", not an integer");
    // Integers above INT64_MAX fail isInt64 and throw with the range, as does any value outside
    // min and max.
    if (!value.isInt64() || value.asInt64() < min || value.asInt64() > max)
        throw ReleaseError(member_what(object, name) + " is " + value.asString() + ", not an integer from " +
                           std::to_string(min) + " to " + std::to_string(max));
    return value.asInt64();
}

uint64_t release_value_size(const Json::Value& value, const std::string& what)
{
    if (value.isNull())
        return 0;
    if (value.isString()) {
        uint64_t size;
        if (!release_read_size_text(value.asString(), size))
            printf("warning: %s: size text \"%s\" cannot be read; it counts as 0.\n", what.c_str(),
                   value.asString().c_str());
        return size;
    }
    if (!value.isNumeric())
        wrong(what, value, "a size");
    // Any non-negative integer is taken as it is, -1 stands for all ones, and other negatives
    // throw.
    if (value.isUInt64())
        return value.asUInt64();
    if (value.isInt64() && value.asInt64() == -1)
        return RELEASE_ALL_ONES;
    throw ReleaseError(what + " is " + value.asString() + ", not a size");
}

uint64_t release_size(const Json::Value& object, const char* name)
{
    return release_value_size(release_member(object, name), member_what(object, name));
}

bool release_value_number(const Json::Value& value, uint64_t max, uint64_t& number)
{
    // A negative or too large integer is not a string, so it fails the text branch too.
    if (value.isUInt64() && value.asUInt64() <= max) {
        number = value.asUInt64();
        return true;
    }
    return value.isString() && release_parse_number(value.asString(), max, number);
}

const Json::Value& release_array(const Json::Value& object, const char* name)
{
    const Json::Value& value = release_member(object, name);
    if (value.isNull())
        return empty_array();
    if (!value.isArray())
        wrong(member_what(object, name), value, "an array");
    return value;
}

std::vector<const Json::Value*> release_entries(const Json::Value& object, const char* name)
{
    const Json::Value& value = release_member(object, name);
    std::vector<const Json::Value*> entries;
    if (value.isNull())
        return entries;
    // An object is accepted as well; its member values come in jsoncpp's iteration order.
    if (!value.isArray() && !value.isObject())
        wrong(member_what(object, name), value, "an array");
    // The pointers point into the document and last only while it is not changed.
    for (const Json::Value& element : value)
        entries.push_back(&element);
    return entries;
}

const Json::Value& release_object(const Json::Value& object, const char* name)
{
    const Json::Value& value = release_member(object, name);
    if (!value.isNull() && !value.isObject())
        wrong(member_what(object, name), value, "an object");
    return value;
}

void release_require_objects(const Json::Value& list, const std::string& what)
{
    // The index in the message is 0-based, e.g. products[2] for the third element.
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        if (!list[i].isObject())
            wrong(what + "[" + std::to_string(i) + "]", list[i], "an object");
}

const Json::Value* release_find_named(const Json::Value& list, const char* member, const std::string& value,
                                      const std::string& kind)
{
    size_t position = 0;
    for (const Json::Value& element : list) {
        ++position;
        const Json::Value& found = release_member(element, member);
        // Text members compare directly. Others go through release_value_text, so a missing name
        // matches the empty value, 5 matches "5", and an array throws, naming the element by its
        // 1-based position.
        if (found.isString() ? found.asString() == value
                             : release_value_text(found, std::string("member \"") + member + "\" of " + kind + " " +
                                                             std::to_string(position)) == value)
            return &element;
    }
    return nullptr;
}
