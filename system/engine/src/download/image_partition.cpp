#include "download/image_cache.h"

#include "core/little_endian.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace {

constexpr size_t NAME_BYTES = 32;
constexpr size_t TYPE_BYTES = 16;
constexpr size_t BTPA_MAX_ENTRIES = 32;
constexpr size_t BTPA_ENTRY = 68;
constexpr size_t BTPA_CRC_OFFSET = 8 + BTPA_MAX_ENTRIES * BTPA_ENTRY;
constexpr size_t BTPA_SIZE = BTPA_CRC_OFFSET + 4;
constexpr size_t BTPB_HEADER = 16;
constexpr size_t BTPB_ENTRY = 88;

uint32_t load32(const uint8_t* p)
{
    return static_cast<uint32_t>(load_le(p, 4));
}

bool field_is(const uint8_t* field, size_t width, const char* text)
{
    size_t length = strlen(text);
    return length < width && memcmp(field, text, length) == 0 && field[length] == 0;
}

void set_field(uint8_t* field, size_t width, const char* text)
{
    memset(field, 0, width);
    memcpy(field, text, strlen(text));
}

void cust_to_raw(uint8_t* entry)
{
    if (field_is(entry + NAME_BYTES, TYPE_BYTES, "cust"))
        set_field(entry + NAME_BYTES, TYPE_BYTES, "raw");
}

uint32_t crc_of(const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

bool adapt_btpa(std::vector<uint8_t>& table, std::string& reason)
{
    if (table.size() < BTPA_SIZE) {
        reason = "BTPA table of " + std::to_string(table.size()) + " bytes, needs " +
                 std::to_string(BTPA_SIZE);
        return false;
    }
    uint32_t count = load32(&table[4]);
    if (count > BTPA_MAX_ENTRIES) {
        reason = "BTPA table with " + std::to_string(count) + " entries, at most 32";
        return false;
    }
    uint8_t* entries = &table[8];
    if (count > 0 && field_is(entries, NAME_BYTES, "all") &&
        field_is(entries + NAME_BYTES, TYPE_BYTES, "part")) {
        if (count == BTPA_MAX_ENTRIES) {
            reason = "BTPA table of 32 entries has no room for \"external\"";
            return false;
        }
        memmove(entries + 2 * BTPA_ENTRY, entries + BTPA_ENTRY, (count - 1) * BTPA_ENTRY);
        memcpy(entries + BTPA_ENTRY, entries, BTPA_ENTRY);
        for (uint32_t i = 1; i <= count; ++i) {
            uint8_t* depth = entries + i * BTPA_ENTRY + 64;
            store_le(depth, load32(depth) + 1, 4);
        }
        set_field(entries + BTPA_ENTRY, NAME_BYTES, "external");
        set_field(entries + BTPA_ENTRY + NAME_BYTES, TYPE_BYTES, "flash");
        store_le(&table[4], ++count, 4);
    }
    for (uint32_t i = 0; i < count; ++i)
        cust_to_raw(entries + i * BTPA_ENTRY);
    store_le(&table[BTPA_CRC_OFFSET], crc_of(table.data(), BTPA_CRC_OFFSET), 4);
    return true;
}

bool adapt_btpb(std::vector<uint8_t>& table, std::string& reason)
{
    if (table.size() < BTPB_HEADER) {
        reason = "BTPB table of " + std::to_string(table.size()) + " bytes, shorter than its header";
        return false;
    }
    uint64_t count = load32(&table[4]);
    uint64_t length = BTPB_HEADER + count * BTPB_ENTRY;
    if (table.size() < length) {
        reason = "BTPB table of " + std::to_string(table.size()) + " bytes cannot hold " +
                 std::to_string(count) + " entries";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i)
        cust_to_raw(&table[BTPB_HEADER + i * BTPB_ENTRY]);
    store_le(&table[8], 0, 4);
    store_le(&table[8], crc_of(table.data(), length), 4);
    return true;
}

}  // namespace

bool adapt_partition_table(std::vector<uint8_t>& table, uint32_t& magic, std::string& reason)
{
    magic = table.size() >= 4 ? load32(table.data()) : 0;
    if (magic == MAGIC_BTPA)
        return adapt_btpa(table, reason);
    if (magic == MAGIC_BTPB)
        return adapt_btpb(table, reason);
    if (magic != MAGIC_FNIF)
        magic = 0;
    return true;
}
