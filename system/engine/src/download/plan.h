// The download plan ("download.json"): an array of `DownloadCommand` objects.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// Parses the text of "download.json" (comments allowed) and checks its shape:
// an array of objects whose members have the types the readers take. On false
// `error` says why (the parser's messages or the first bad member).
bool plan_parse(const std::string& text, Json::Value& commands, std::string& error);

// Member reads of one command; never throw. Text members: a number or boolean
// gives its text, absent (or of another type) the empty text. Unsigned
// members: absent (or of another type) gives 0.
std::string command_text(const Json::Value& command, const char* member);
uint64_t command_uint64(const Json::Value& command, const char* member);
bool command_flag(const Json::Value& command, const char* member);

struct PlanOptions {
    bool reboot = false;
    bool auto_boot = false;
    bool production_mode = false;
};

// The start's filter: appends "reboot" and "go" when asked, drops the
// disabled groups (or, outside production mode with none named, the groups of
// every `productionOnly` command) and lowers the first "progress" value by the
// dropped weights, never below 0. False, with `error`, when `disabledGroups`
// is neither null nor an array of texts and numbers.
bool plan_prepare(Json::Value& commands, const Json::Value& disabled_groups,
                  const PlanOptions& options, std::string& error);
