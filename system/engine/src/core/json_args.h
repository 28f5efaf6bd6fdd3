// Reading the JSON documents that the exports take.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// Parses `text` leniently (comments allowed, not kept). On failure writes
// "Failed to parse configuration\n<errors>\n" to stderr and returns false.
bool parse_argument(const char* text, Json::Value& root);

// Writes the same message for a document whose members have the wrong types.
void report_argument_error(const std::string& errors);

// Typed member reads that never throw: a missing member, or one of a type the
// conversion cannot take, gives `fallback` and sets `ok` to false.
class MemberReader {
public:
    explicit MemberReader(const Json::Value& root);

    std::string text(const char* name);
    bool flag(const char* name);
    int32_t int32(const char* name);
    uint64_t uint64(const char* name);
    bool is_null(const char* name) const;
    Json::Value value(const char* name) const;

    // False when the root was not an object (or null) or any member had the
    // wrong type; errors() then says which, one line each.
    bool ok() const { return errors_.empty(); }
    const std::string& errors() const { return errors_; }

private:
    const Json::Value* member(const char* name);
    void wrong_type(const char* name, const char* expected);

    const Json::Value& root_;
    std::string errors_;
};
