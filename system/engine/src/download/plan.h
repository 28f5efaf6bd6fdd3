// The download plan as the session prepares it for a start. Its reading (the
// parser, the shape check and the member reads) is the plan layer's.
#pragma once

#include "download/plan_store.h"
#include "plan/plan_reader.h"

#include <json/json.h>

#include <string>

struct PlanOptions {
    bool reboot = false;
    bool auto_boot = false;
    bool production_mode = false;
};

// The start's filter: appends "reboot" and "go" when asked, drops the
// disabled groups (or, outside production mode with none named, the groups of
// every `productionOnly` command) and lowers the first "progress" value by the
// dropped weights, never below 0. Groups are compared as plan_member_text
// reads them; the elements of `disabledGroups` are read by the same rule.
// False, with `error`, when `disabledGroups` is neither null nor an array of
// texts and numbers.
bool plan_prepare(PlanStore& commands, const Json::Value& disabled_groups,
                  const PlanOptions& options, std::string& error);
