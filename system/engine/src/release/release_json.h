// Typed reads of configuration JSON. A missing or null member reads as the
// empty text, false, 0 or an empty list; a member of another type throws
// ReleaseError with a text that names the member, which ends the job.
#pragma once

#include <json/json.h>

#include <cstdint>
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
int64_t release_int(const Json::Value& object, const char* name);
// A size text or a number (read as its decimal text).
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
