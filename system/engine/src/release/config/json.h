// Typed reads of configuration JSON. A missing or null member reads as the
// empty text, false, 0 or an empty list; a member of another type throws
// ReleaseError with a text that names the member, which ends the job.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

class ReleaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a configuration document: comments allowed, a leading byte-order
// mark skipped, nesting limited (deeper texts do not parse).
bool release_parse_json(const std::string& text, Json::Value& document);

// `"<name>"` of an object that has a text name, else the JSON type ("an object").
std::string release_describe(const Json::Value& value);

// The member, or the null value; throws when `object` is neither an object nor null.
const Json::Value& release_member(const Json::Value& object, const char* name);
bool release_has(const Json::Value& object, const char* name);

// Texts: strings as they are, numbers and bools as their text.
std::string release_value_text(const Json::Value& value, const std::string& what);
std::string release_text(const Json::Value& object, const char* name);
bool release_flag(const Json::Value& object, const char* name);
// An integer of at least `min` and at most `max`; a fraction or a number
// outside them throws as a wrong type does.
int64_t release_int(const Json::Value& object, const char* name, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// An integer within the range of T.
template <typename T>
T release_int_as(const Json::Value& object, const char* name)
{
    static_assert(std::numeric_limits<T>::max() <= INT64_MAX);
    return static_cast<T>(release_int(object, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
// A size text, or a whole number of bytes (-1: all ones).
uint64_t release_value_size(const Json::Value& value, const std::string& what);
uint64_t release_size(const Json::Value& object, const char* name);

// A number given as an integer, or as a decimal or "0x" text, of at most
// `max`; false for anything else (a missing member too).
bool release_value_number(const Json::Value& value, uint64_t max, uint64_t& number);

// The member as a list: an array's elements; an empty list when missing.
const Json::Value& release_array(const Json::Value& object, const char* name);
// An array's elements or an object's member values, in order.
std::vector<const Json::Value*> release_entries(const Json::Value& object, const char* name);
// The member, which must be an object (or missing: null).
const Json::Value& release_object(const Json::Value& object, const char* name);
// Throws unless every element of the array is an object.
void release_require_objects(const Json::Value& list, const std::string& what);

// The first element of `list` whose member `member` (as text) equals `value`.
// An element whose member is no text throws, naming it by `kind` and its
// position in the list ("member \"name\" of product 2").
const Json::Value* release_find_named(const Json::Value& list, const char* member, const std::string& value,
                                      const std::string& kind = "entry");
