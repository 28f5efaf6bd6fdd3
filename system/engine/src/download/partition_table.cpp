/*
 * Reads and writes the two partition table layouts, chosen by the little-endian magic in the first
 * four bytes, and converts a table to JSON. Both layouts share one entry shape: a 32-byte name, a
 * 16-byte type, then start, size, vstart, vsize and depth. BTPA stores these numbers in 4 bytes
 * each inside a fixed 2188-byte table. BTPB stores them in 8 bytes each, with a 1-byte depth,
 * after a 16-byte header. Reading widens every number to 64 bits and turns all-ones into
 * PARTITION_VALUE_UNSET. The CRC-32 is computed and kept beside the stored one, not enforced.
 */
#include "download/partition_table.h"

#include "core/little_endian.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A stored value of `width` bytes; all ones becomes PARTITION_VALUE_UNSET.
uint64_t load_field(const uint8_t* p, size_t width)
{
    uint64_t value = load_le(p, width);
    // Width 8 is handled separately because shifting 1 by 64 bits is undefined. For example, width
    // 4 gives 0xFFFFFFFF as the unset pattern and width 1 gives 0xFF.
    uint64_t all_ones = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
    return value == all_ones ? PARTITION_VALUE_UNSET : value;
}

std::string bounded_text(const uint8_t* p, size_t size)
{
    const char* text = reinterpret_cast<const char*>(p);
    // strnlen stops at the end of the field, so a name with no NUL keeps all 32 bytes.
    return std::string(text, strnlen(text, size));
}

std::string type_field(const uint8_t* p)
{
    size_t length = PARTITION_TYPE_SIZE;
    // Only trailing NULs are dropped. NULs inside the field stay, which is why the JSON form cuts
    // the type at its first NUL.
    while (length > 0 && p[length - 1] == 0)
        --length;
    return std::string(reinterpret_cast<const char*>(p), length);
}

uint32_t crc_of(const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

PartitionEntry read_entry(const uint8_t* p, size_t number_width, size_t depth_width)
{
    PartitionEntry entry;
    entry.name = bounded_text(p, PARTITION_NAME_SIZE);
    entry.type = type_field(p + PARTITION_NAME_SIZE);
    // A BTPA entry takes 48 + 4×4 + 4 = 68 bytes. A BTPB entry uses 48 + 4×8 + 1 = 81 bytes of its
    // 88-byte slot, and the rest is not read.
    const uint8_t* numbers = p + PARTITION_NAME_SIZE + PARTITION_TYPE_SIZE;
    entry.start = load_field(numbers, number_width);
    entry.size = load_field(numbers + number_width, number_width);
    entry.vstart = load_field(numbers + 2 * number_width, number_width);
    entry.vsize = load_field(numbers + 3 * number_width, number_width);
    entry.depth = load_field(numbers + 4 * number_width, depth_width);
    return entry;
}

bool read_btpa(const uint8_t* data, size_t length, PartitionTable& table, std::string& error)
{
    // The length check asks for all 2188 bytes (an 8-byte header, 32 slots of 68 and a 4-byte CRC)
    // whatever the count, so every slot and the trailing CRC lie inside the data.
    if (length < BTPA_TABLE_SIZE) {
        error = "BTPA table of " + std::to_string(length) + " bytes, needs " +
                std::to_string(BTPA_TABLE_SIZE);
        return false;
    }
    uint32_t count = static_cast<uint32_t>(load_le(data + 4, 4));
    if (count > BTPA_MAX_ENTRIES) {
        error = "BTPA table with " + std::to_string(count) + " entries, at most 32";
        return false;
    }
    // The CRC covers the first 2184 bytes, including the unused slots.
    table.stored_crc = static_cast<uint32_t>(load_le(data + BTPA_TABLE_SIZE - 4, 4));
    table.computed_crc = crc_of(data, BTPA_TABLE_SIZE - 4);
    table.layout = PartitionLayout::BTPA;
    for (uint32_t i = 0; i < count; ++i)
        table.entries.push_back(read_entry(data + 8 + i * BTPA_ENTRY_SIZE, 4, 4));
    return true;
}

bool read_btpb(const uint8_t* data, size_t length, PartitionTable& table, std::string& error)
{
    if (length < BTPB_HEADER_SIZE) {
        error = "BTPB table of " + std::to_string(length) + " bytes, shorter than its header";
        return false;
    }
    uint64_t count = load_le(data + 4, 4);
    // Dividing the room rather than multiplying by count keeps the check free of overflow. For
    // example, 192 bytes leave 176, which is room for 2 entries of 88.
    if (count > (length - BTPB_HEADER_SIZE) / BTPB_ENTRY_SIZE) {
        error = "BTPB table of " + std::to_string(length) + " bytes cannot hold " +
                std::to_string(count) + " entries";
        return false;
    }
    size_t table_size = BTPB_HEADER_SIZE + static_cast<size_t>(count) * BTPB_ENTRY_SIZE;
    static const uint8_t zero[4] = {};
    // The CRC is computed with its own field (bytes 8 to 11) taken as zeros, over the header and
    // the counted entries only. partition_table_write gets the same value by computing it while
    // that field is still zero.
    uint32_t crc = static_cast<uint32_t>(crc32(0, data, 8));
    crc = static_cast<uint32_t>(crc32(crc, zero, 4));
    crc = static_cast<uint32_t>(crc32(crc, data + 12, static_cast<uInt>(table_size - 12)));
    table.stored_crc = static_cast<uint32_t>(load_le(data + 8, 4));
    table.computed_crc = crc;
    table.layout = PartitionLayout::BTPB;
    for (uint64_t i = 0; i < count; ++i)
        table.entries.push_back(read_entry(data + BTPB_HEADER_SIZE + i * BTPB_ENTRY_SIZE, 8, 1));
    return true;
}

void write_entry(uint8_t* p, const PartitionEntry& entry, size_t number_width, size_t depth_width)
{
    // The buffer is zeroed beforehand, and copying one byte less than the field leaves a NUL at
    // the field's end, so reading it back ends inside the field.
    memcpy(p, entry.name.data(), std::min(entry.name.size(), PARTITION_NAME_SIZE - 1));
    memcpy(p + PARTITION_NAME_SIZE, entry.type.data(),
           std::min(entry.type.size(), PARTITION_TYPE_SIZE - 1));
    uint8_t* numbers = p + PARTITION_NAME_SIZE + PARTITION_TYPE_SIZE;
    store_le(numbers, entry.start, number_width);
    store_le(numbers + number_width, entry.size, number_width);
    store_le(numbers + 2 * number_width, entry.vstart, number_width);
    store_le(numbers + 3 * number_width, entry.vsize, number_width);
    store_le(numbers + 4 * number_width, entry.depth, depth_width);
}

Json::Value number_json(uint64_t value)
{
    if (value == PARTITION_VALUE_UNSET)
        return Json::Value(Json::Int64(-1));
    return Json::Value(Json::UInt64(value));
}

}  // namespace

bool partition_table_read(const uint8_t* data, size_t length, PartitionTable& table,
                          std::string& error)
{
    // Entries are cleared first, so a table reused across reads never mixes old and new entries.
    table.entries.clear();
    if (!data || length < 4) {
        error = "table of " + std::to_string(length) + " bytes has no magic";
        return false;
    }
    uint32_t magic = static_cast<uint32_t>(load_le(data, 4));
    if (magic == BTPA_MAGIC)
        return read_btpa(data, length, table, error);
    if (magic == BTPB_MAGIC)
        return read_btpb(data, length, table, error);
    char text[64];
    snprintf(text, sizeof text, "unknown table magic 0x%08x", magic);
    error = text;
    return false;
}

bool partition_table_write(const PartitionTable& table, std::vector<uint8_t>& out)
{
    size_t count = table.entries.size();
    if (table.layout == PartitionLayout::BTPA) {
        if (count > BTPA_MAX_ENTRIES)
            return false;
        // The whole fixed-size table is written whatever the count, and the unused slots stay zero
        // and are part of the CRC.
        out.assign(BTPA_TABLE_SIZE, 0);
        store_le(out.data(), BTPA_MAGIC, 4);
        store_le(out.data() + 4, count, 4);
        for (size_t i = 0; i < count; ++i)
            write_entry(out.data() + 8 + i * BTPA_ENTRY_SIZE, table.entries[i], 4, 4);
        store_le(out.data() + BTPA_TABLE_SIZE - 4, crc_of(out.data(), BTPA_TABLE_SIZE - 4), 4);
        return true;
    }
    // A BTPB table is sized to exactly its entries.
    out.assign(BTPB_HEADER_SIZE + count * BTPB_ENTRY_SIZE, 0);
    store_le(out.data(), BTPB_MAGIC, 4);
    store_le(out.data() + 4, count, 4);
    for (size_t i = 0; i < count; ++i)
        write_entry(out.data() + BTPB_HEADER_SIZE + i * BTPB_ENTRY_SIZE, table.entries[i], 8, 1);
    // The CRC field is still zero when the CRC is computed over the whole buffer, which matches
    // how read_btpb recomputes it.
    store_le(out.data() + 8, crc_of(out.data(), out.size()), 4);
    return true;
}

Json::Value partition_table_to_json(const PartitionTable& table)
{
    Json::Value partitions(Json::arrayValue);
    for (const PartitionEntry& entry : table.entries) {
        Json::Value info(Json::objectValue);
        info["name"] = entry.name;
        // c_str() cuts the type at its first inner NUL.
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
