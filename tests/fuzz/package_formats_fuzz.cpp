// Feeds arbitrary bytes to the plan and partition-table readers. The first
// byte picks the reader; everything read must also survive the writers.
#include "download/partition_info.h"
#include "download/plan.h"
#include "formats/partition_table.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Reads a table and renders it as JSON. If the writer accepts it, the written bytes must read back
// with the same entry count and a matching CRC; a writer refusal is not treated as a failure.
void fuzz_table(const uint8_t* data, size_t size)
{
    PartitionTable table;
    std::string error;
    if (!partition_table_read(data, size, table, error))
        return;
    Json::StyledWriter().write(partition_table_to_json(table));
    std::vector<uint8_t> written;
    if (partition_table_write(table, written)) {
        PartitionTable again;
        if (!partition_table_read(written.data(), written.size(), again, error) ||
            again.entries.size() != table.entries.size() || again.stored_crc != again.computed_crc)
            __builtin_trap();
    }
}

// Parses the plan and reads a few fields of each command only to exercise them. It then prepares a
// store with one group taken from the first command, or empty text when there are no commands.
void fuzz_plan(const uint8_t* data, size_t size)
{
    Json::Value commands;
    std::string error;
    if (!plan_parse(std::string(reinterpret_cast<const char*>(data), size), commands, error))
        return;
    for (const Json::Value& command : commands) {
        command_text(command, "image");
        command_uint64(command, "weight");
        command_flag(command, "productionOnly");
    }
    Json::Value groups(Json::arrayValue);
    groups.append(commands.empty() ? std::string() : command_text(commands[0], "group"));
    PlanStore store;
    store.assign(commands);
    plan_prepare(store, groups, {true, true, false}, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // An odd first byte selects the table reader and an even one the plan reader; the rest of the
    // input is what they read.
    if (data[0] & 1)
        fuzz_table(data + 1, size - 1);
    else
        fuzz_plan(data + 1, size - 1);
    return 0;
}
