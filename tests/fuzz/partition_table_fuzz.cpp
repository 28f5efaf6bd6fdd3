// Bytes of any shape into the partition table reader: what it reads, the
// writer writes as a table that reads back with its CRC and writes the same
// bytes again.
#include "formats/partition_table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PartitionTable table;
    std::string error;
    if (!partition_table_read(data, size, table, error))
        return 0;
    std::vector<uint8_t> written;
    if (!partition_table_write(table, written))
        __builtin_trap();
    PartitionTable again;
    std::vector<uint8_t> rewritten;
    if (!partition_table_read(written.data(), written.size(), again, error) || again.layout != table.layout ||
        again.entries.size() != table.entries.size() || again.stored_crc != again.computed_crc ||
        !partition_table_write(again, rewritten) || rewritten != written)
        __builtin_trap();
    return 0;
}
