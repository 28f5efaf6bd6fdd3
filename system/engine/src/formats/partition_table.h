// The partition table of "partition.bin", in its two layouts: "BTPA" (always
// 2188 bytes: 32 slots of 68 bytes with 32-bit fields, the CRC-32 of the
// rest at the end) and "BTPB" (a 16-byte header holding the CRC-32 of the
// whole table, computed with that field 0, then one 88-byte entry per
// partition with 64-bit fields and a one-byte depth). Little-endian; zlib's
// CRC-32. An entry: name (32 bytes) and type (16 bytes), each zero-padded,
// then start, size, vstart, vsize and depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class PartitionLayout { BTPA, BTPB };

constexpr uint32_t BTPA_MAGIC = 0x41505442;
constexpr uint32_t BTPB_MAGIC = 0x42505442;
constexpr size_t BTPA_MAX_ENTRIES = 32;
constexpr size_t BTPA_TABLE_SIZE = 2188;
constexpr size_t PARTITION_NAME_SIZE = 32;
constexpr size_t PARTITION_TYPE_SIZE = 16;

constexpr uint64_t PARTITION_VALUE_UNSET = UINT64_MAX;

// One entry with its fields widened to 64 bits; all-ones values of the stored
// width are widened to PARTITION_VALUE_UNSET.
struct PartitionEntry {
    std::string name;   // up to the first NUL, at most 32 bytes
    std::string type;   // the whole type field, trailing NULs removed
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t vstart = 0;
    uint64_t vsize = 0;
    uint64_t depth = 0;

    bool operator==(const PartitionEntry&) const = default;
};

struct PartitionTable {
    PartitionLayout layout = PartitionLayout::BTPA;
    std::vector<PartitionEntry> entries;
    // As read: the stored CRC-32 and the one the bytes give.
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;

    bool operator==(const PartitionTable&) const = default;
};

// What a table's bytes hold: its layout and entry count.
struct PartitionTableFrame {
    PartitionLayout layout = PartitionLayout::BTPA;
    size_t count = 0;
};

// True for the magics of the two layouts.
bool is_partition_table(uint32_t magic);

// The frame of the table at `data`: magic, count and length checked. A
// length beyond the table's is allowed. False with `error`.
bool partition_table_frame(const uint8_t* data, size_t length, PartitionTableFrame& frame,
                           std::string& error);

// The bytes a table covers: 2188, or 16 + 88 × count.
size_t partition_table_length(const PartitionTableFrame& frame);

// Stores the frame's count and the CRC-32 of the table's bytes in their fields.
void partition_table_seal(uint8_t* data, const PartitionTableFrame& frame);

// Reads a table; checks as partition_table_frame does. A CRC-32 that does
// not match the bytes does not stop the read (both values are kept in
// `table`). On false `error` says why and `table` is unspecified.
bool partition_table_read(const uint8_t* data, size_t length, PartitionTable& table,
                          std::string& error);

// Writes a table in its layout; false (nothing written) when a "BTPA" table
// has more than 32 entries. Names are cut to 31 bytes, types to 15; each
// number keeps the low bytes of its field's width (PARTITION_VALUE_UNSET
// becomes all ones of it).
bool partition_table_write(const PartitionTable& table, std::vector<uint8_t>& out);

// Edits in place of a table whose frame partition_table_frame gave. An edit
// matches a name or type field by its text up to the first NUL, stores a text
// cut as the writer cuts it (31 and 15 bytes) in a zeroed field, and seals the
// table when it changes it.
struct PartitionKey {
    std::string_view name;
    std::string_view type;
};
enum class PartitionEdit { DONE, NOT_FOUND, FULL };

// "BTPA": when the first entry is `root`, a copy of it named and typed as
// `added` goes in right after it (`frame` counts it), and it and every entry
// after it are one level deeper. NOT_FOUND for any other first entry, an empty
// table or a "BTPB" table; FULL, with `error`, for a table of 32 entries.
// Nothing changes unless DONE.
PartitionEdit partition_table_insert_under_root(uint8_t* data, PartitionTableFrame& frame, PartitionKey root,
                                                PartitionKey added, std::string& error);

// Every entry of type `from` takes the type `to`; the number retyped (0: the
// table is unchanged).
size_t partition_table_retype(uint8_t* data, const PartitionTableFrame& frame, std::string_view from,
                              std::string_view to);
