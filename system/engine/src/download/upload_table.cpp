/*
 * Turns the parsed partition table into plain entries and classifies them: "all", flash devices,
 * areas, and the partitions cut from them.
 */
#include "download/upload_table.h"

#include "formats/partition_table.h"

#include <cstring>

std::string upload_text_field(const uint8_t* p, size_t width)
{
    const char* text = reinterpret_cast<const char*>(p);
    // strnlen stops at `width`, so a field with no NUL keeps all `width` bytes.
    return std::string(text, strnlen(text, width));
}

bool upload_read_table(const std::vector<uint8_t>& bytes, std::vector<UploadEntry>& entries)
{
    PartitionTable table;
    std::string error;
    if (!partition_table_read(bytes.data(), bytes.size(), table, error))
        return false;
    for (const PartitionEntry& e : table.entries)
        entries.push_back({e.name, std::string(e.type.c_str()), e.start, e.size, e.vsize,
                           e.vsize != PARTITION_VALUE_UNSET});
    return true;
}

bool upload_followed_by_area(const std::vector<UploadEntry>& entries, size_t index)
{
    return index + 1 < entries.size() && entries[index + 1].type == "area";
}

bool upload_read_back(const std::vector<UploadEntry>& entries, size_t index)
{
    const UploadEntry& entry = entries[index];
    // Example: for flash, area, area, partition, the flash device is skipped and both areas are
    // read back.
    return (entry.type == "flash" && !upload_followed_by_area(entries, index)) || entry.type == "area";
}

bool upload_is_partition(const UploadEntry& entry)
{
    // "all" is never a partition, whatever its type.
    return entry.name != "all" && entry.type != "flash" && entry.type != "area";
}

bool upload_has_image_file(const UploadEntry& entry)
{
    return entry.type != "priv" && entry.vsize_set && entry.vsize != entry.size;
}

std::string upload_described(const UploadEntry& entry)
{
    return "'" + entry.name + "' of type '" + entry.type + "'";
}
