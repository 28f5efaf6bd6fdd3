// The text of OVRIX_EVENT_DOWNLOAD_INIT for a loaded package, written a few
// commands at a time: the same text as the event writer gives for the whole
// document, without a tree of every command.
#pragma once

#include "download/plan_store.h"

#include <json/json.h>

#include <string>

std::string init_event_text(const PlanStore& commands, const Json::Value& partitions);
