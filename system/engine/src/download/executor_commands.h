// The handlers of the plan's commands (executor internals).
#pragma once

#include "download/executor.h"

#include <json/json.h>

#include <string>

// One device's run, kept on its download thread.
struct RunState {
    const RunEnv& env;
    Transport& transport;
    std::string version;
    std::string version_bootrom;
    std::string platform;
    std::string board_id;
    bool fast_download = false;
    bool reboot_or_go = false;
    uint64_t limit = 0;  // the device's download limit, from its last image load
};

enum class CommandNext { RUN_QUEUE, SKIP, END };
struct CommandOutcome {
    CommandNext next = CommandNext::RUN_QUEUE;
    int result = 0;
};

// A command member of the wrong type.
class PlanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Download thread: queues (or runs) the steps of one plan command.
CommandOutcome execute_plan_command(RunState& state, const Json::Value& command);

// Download thread: "require NAME=V1|V2..." or "reject ...": queues the check;
// false when the line does not fit the requirement work area.
bool queue_requirement(const std::string& line);
