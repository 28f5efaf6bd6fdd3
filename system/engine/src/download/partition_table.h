// The partition table of "partition.bin": layouts "BTPA" and "BTPB".
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class PartitionLayout { BTPA, BTPB };

constexpr uint32_t BTPA_MAGIC = 0x41505442;
constexpr uint32_t BTPB_MAGIC = 0x42505442;
constexpr size_t BTPA_MAX_ENTRIES = 32;
constexpr size_t BTPA_ENTRY_SIZE = 68;
constexpr size_t BTPA_TABLE_SIZE = 2188;
constexpr size_t BTPB_HEADER_SIZE = 16;
constexpr size_t BTPB_ENTRY_SIZE = 88;
constexpr size_t PARTITION_NAME_SIZE = 32;
constexpr size_t PARTITION_TYPE_SIZE = 16;

// One entry with its fields widened to 64 bits; all-ones values of the stored
// width are widened to UINT64_MAX.
struct PartitionEntry {
    std::string name;   // up to the first NUL, at most 31 bytes
    std::string type;   // the whole type field, trailing NULs removed
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t vstart = 0;
    uint64_t vsize = 0;
    uint64_t depth = 0;
};

struct PartitionTable {
    PartitionLayout layout = PartitionLayout::BTPA;
    std::vector<PartitionEntry> entries;
    // As read: the stored CRC-32 and the one the bytes give.
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;
};

constexpr uint64_t PARTITION_VALUE_UNSET = UINT64_MAX;

// Reads a table; checks magic, count and length. A CRC-32 that does not match
// the bytes does not stop the read (both values are kept in `table`). On false
// `error` says why and `table` is unspecified.
bool partition_table_read(const uint8_t* data, size_t length, PartitionTable& table,
                          std::string& error);

// Writes a table in its layout; false (nothing written) when a "BTPA" table
// has more than 32 entries. Names are cut to 31 bytes, types to 15.
bool partition_table_write(const PartitionTable& table, std::vector<uint8_t>& out);

// The `PartitionInfo` array: name and type up to their first NUL, numbers as
// integers with -1 for unset values.
Json::Value partition_table_to_json(const PartitionTable& table);
