// The download plan ("download.json"): an array of `DownloadCommand` objects.
#pragma once

#include "download/plan_store.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Parses the text of "download.json" (comments allowed) and checks its shape:
// an array of objects whose members have the types the readers take. On false
// `error` says why (the parser's messages or the first bad member).
bool plan_parse(const std::string& text, Json::Value& commands, std::string& error);

// Calls `visit` with each command of a plan text in order, each parsed
// alone: no tree of the whole plan is built. Only a text that plan_scan.h
// can split is read so. False when the scan stops, a command does not parse
// alone or is not well formed, or `visit` returns false; the text is then to
// be read whole with plan_parse, which gives its commands or its error. When
// true, `visit` has had the commands that plan_parse gives, in their order.
bool plan_read_commands(const std::string& text, const std::function<bool(Json::Value&)>& visit);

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
bool plan_prepare(PlanStore& commands, const Json::Value& disabled_groups,
                  const PlanOptions& options, std::string& error);
