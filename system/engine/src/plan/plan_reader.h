// Reading a download plan ("download.json"): an array of `DownloadCommand`
// objects. The engine's load and start and the station's guard read it here,
// with the same parser, settings and checks.
#pragma once

#include "plan/plan_members.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

// The largest plan text a reader takes.
constexpr uint64_t PLAN_SIZE_LIMIT = 64ull << 20;

// Parses the text of "download.json" (comments allowed) and checks its shape:
// an array of objects whose members have the types the readers take, and
// whose texts hold no control character. On false `error` says why (the
// parser's messages, or the first bad command and member).
bool plan_parse(const std::string& text, Json::Value& commands, std::string& error);

// Calls `visit` with each command of a plan text in order, each parsed
// alone: no tree of the whole plan is built. Only a text that plan_scan.h
// can split is read so. False when the scan stops, a command does not parse
// alone or is not well formed, or `visit` returns false; the text is then to
// be read whole with plan_parse, which gives its commands or its error. When
// true, `visit` has had the commands that plan_parse gives, in their order.
bool plan_read_commands(const std::string& text, const std::function<bool(Json::Value&)>& visit);

// Reads a plan a command at a time when it can, else whole: `visit` has each
// command in order (`whole`: of the whole reading). When the reading by
// command stops (the layout, a bad command, or `visit` false), `restart` is
// called and the text is read whole. False with `error` when the text is no
// plan; false with an empty `error` when `visit` refused a command of the
// whole reading.
bool plan_read(const std::string& text, const std::function<bool(Json::Value& command, bool whole)>& visit,
               const std::function<void()>& restart, std::string& error);
