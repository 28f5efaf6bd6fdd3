/*
 * Turns the partition table into the JSON array the host receives, with one object per entry in
 * table order.
 */
#include "download/partition_info.h"

namespace {

Json::Value number_json(uint64_t value)
{
    // Returning -1 as a signed integer keeps an unset value from appearing as
    // 18446744073709551615.
    if (value == PARTITION_VALUE_UNSET)
        return Json::Value(Json::Int64(-1));
    return Json::Value(Json::UInt64(value));
}

}  // namespace

Json::Value partition_table_to_json(const PartitionTable& table)
{
    Json::Value partitions(Json::arrayValue);
    for (const PartitionEntry& entry : table.entries) {
        Json::Value info(Json::objectValue);
        info["name"] = entry.name;
        // c_str() cuts the type at its first NUL, because the stored type keeps inner NULs.
        info["type"] = std::string(entry.type.c_str());
        info["start"] = number_json(entry.start);
        info["size"] = number_json(entry.size);
        info["vstart"] = number_json(entry.vstart);
        info["vsize"] = number_json(entry.vsize);
        info["depth"] = number_json(entry.depth);
        partitions.append(info);
    }
    return partitions;
}
