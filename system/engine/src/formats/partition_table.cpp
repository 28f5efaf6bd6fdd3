/*
 * Reads, writes and edits in place the partition table in its BTPA and BTPB layouts.
 * partition_table_frame picks the layout from the magic and checks the count against the length,
 * and every other function works from the frame it returns. entry_at and the width helpers place
 * and size each field, and read_entry and write_entry convert between bytes and PartitionEntry.
 * Each change ends in partition_table_seal, which stores the count and then the CRC that covers
 * it. The in-place edits match and set text fields directly in the bytes rather than decoding the
 * table.
 */
#include "formats/partition_table.h"

#include "core/little_endian.h"
#include "formats/text_field.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// BTPA has an 8-byte header of magic and count, then 32 entries of 68 bytes ending at 2184, then
// its CRC in the last 4 of its 2188 bytes. BTPB has a 16-byte header with its CRC at byte 8, then
// 88-byte entries.
constexpr size_t BTPA_HEADER_SIZE = 8;
constexpr size_t BTPA_ENTRY_SIZE = 68;
constexpr size_t BTPB_HEADER_SIZE = 16;
constexpr size_t BTPB_ENTRY_SIZE = 88;
constexpr size_t BTPA_CRC_AT = BTPA_TABLE_SIZE - 4;
constexpr size_t BTPB_CRC_AT = 8;
// Offsets within an entry.
constexpr size_t PARTITION_TYPE_AT = PARTITION_NAME_SIZE;
// The numbers start at byte 48. In BTPA, four 4-byte fields put the depth at 64, filling 68 bytes.
// In BTPB, four 8-byte fields put the one-byte depth at 80.
constexpr size_t NUMBERS_AT = PARTITION_NAME_SIZE + PARTITION_TYPE_SIZE;
constexpr size_t BTPA_DEPTH_AT = NUMBERS_AT + 4 * 4;

// The offset of entry `index` in a table of `layout`.
size_t entry_at(PartitionLayout layout, size_t index)
{
    // Entry 1 lies at 8 + 68 = 76 in BTPA and at 16 + 88 = 104 in BTPB.
    if (layout == PartitionLayout::BTPA)
        return BTPA_HEADER_SIZE + index * BTPA_ENTRY_SIZE;
    return BTPB_HEADER_SIZE + index * BTPB_ENTRY_SIZE;
}

size_t number_width(PartitionLayout layout)
{
    return layout == PartitionLayout::BTPA ? 4 : 8;
}

size_t depth_width(PartitionLayout layout)
{
    return layout == PartitionLayout::BTPA ? 4 : 1;
}

// A stored value of `width` bytes; all ones becomes PARTITION_VALUE_UNSET.
uint64_t load_field(const uint8_t* p, size_t width)
{
    uint64_t value = load_le(p, width);
    // Width 8 needs its own case because shifting a 64-bit one by 64 is undefined. Width 1 gives
    // 0xFF and width 4 gives 0xFFFFFFFF.
    uint64_t all_ones = width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
    return value == all_ones ? PARTITION_VALUE_UNSET : value;
}

std::string type_field(const uint8_t* p)
{
    // Unlike field_text, this removes only trailing NULs, so a NUL inside the type stays in the
    // string.
    size_t length = PARTITION_TYPE_SIZE;
    while (length > 0 && p[length - 1] == 0)
        --length;
    return std::string(reinterpret_cast<const char*>(p), length);
}

uint32_t crc_of(uint32_t crc, const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(length)));
}

// The CRC-32 the table's bytes give; "BTPB" counts its CRC field as 0.
uint32_t table_crc(const uint8_t* data, const PartitionTableFrame& frame)
{
    if (frame.layout == PartitionLayout::BTPA)
        return crc_of(0, data, BTPA_CRC_AT);
    // The BTPB CRC field lies inside the covered bytes, so the CRC runs in three pieces: bytes 0
    // to 7, four zeros for the field, then byte 12 to the end. With 2 entries that last piece is
    // 192 - 12 = 180 bytes.
    static const uint8_t zero[4] = {};
    uint32_t crc = crc_of(0, data, BTPB_CRC_AT);
    crc = crc_of(crc, zero, 4);
    return crc_of(crc, data + BTPB_CRC_AT + 4, partition_table_length(frame) - BTPB_CRC_AT - 4);
}

size_t crc_at(PartitionLayout layout)
{
    return layout == PartitionLayout::BTPA ? BTPA_CRC_AT : BTPB_CRC_AT;
}

bool btpa_frame(size_t length, uint32_t count, PartitionTableFrame& frame, std::string& error)
{
    // A BTPA table has a fixed size, so the length must cover all 2188 bytes whatever the count.
    if (length < BTPA_TABLE_SIZE) {
        error = "BTPA table of " + std::to_string(length) + " bytes, needs " +
                std::to_string(BTPA_TABLE_SIZE);
        return false;
    }
    if (count > BTPA_MAX_ENTRIES) {
        error = "BTPA table with " + std::to_string(count) + " entries, at most 32";
        return false;
    }
    frame = {PartitionLayout::BTPA, count};
    return true;
}

bool btpb_frame(size_t length, uint32_t count, PartitionTableFrame& frame, std::string& error)
{
    // The subtraction cannot wrap, since partition_table_frame already required 16 bytes for BTPB;
    // dividing avoids overflow on a huge count.
    if (count > (length - BTPB_HEADER_SIZE) / BTPB_ENTRY_SIZE) {
        error = "BTPB table of " + std::to_string(length) + " bytes cannot hold " +
                std::to_string(count) + " entries";
        return false;
    }
    frame = {PartitionLayout::BTPB, count};
    return true;
}

PartitionEntry read_entry(const uint8_t* p, PartitionLayout layout)
{
    size_t width = number_width(layout);
    const uint8_t* numbers = p + NUMBERS_AT;
    PartitionEntry entry;
    entry.name = field_text(p, PARTITION_NAME_SIZE);
    entry.type = type_field(p + PARTITION_TYPE_AT);
    entry.start = load_field(numbers, width);
    entry.size = load_field(numbers + width, width);
    entry.vstart = load_field(numbers + 2 * width, width);
    entry.vsize = load_field(numbers + 3 * width, width);
    // The depth is 4 bytes in BTPA and one byte in BTPB, so an unset BTPB depth is stored as 0xFF.
    entry.depth = load_field(numbers + 4 * width, depth_width(layout));
    return entry;
}

void write_entry(uint8_t* p, const PartitionEntry& entry, PartitionLayout layout)
{
    size_t width = number_width(layout);
    uint8_t* numbers = p + NUMBERS_AT;
    // Each text gets one byte less than its field, so a NUL always follows it in the zeroed
    // output.
    put_field_text(p, PARTITION_NAME_SIZE - 1, entry.name);
    put_field_text(p + PARTITION_TYPE_AT, PARTITION_TYPE_SIZE - 1, entry.type);
    store_le(numbers, entry.start, width);
    store_le(numbers + width, entry.size, width);
    store_le(numbers + 2 * width, entry.vstart, width);
    store_le(numbers + 3 * width, entry.vsize, width);
    store_le(numbers + 4 * width, entry.depth, depth_width(layout));
}

// The field holds `text` and a NUL after it.
bool field_is(const uint8_t* field, size_t size, std::string_view text)
{
    // The test text.size() < size demands room for the NUL, so a text that fills its whole field
    // never matches.
    return text.size() < size && memcmp(field, text.data(), text.size()) == 0 && field[text.size()] == 0;
}

void set_field(uint8_t* field, size_t size, std::string_view text)
{
    memset(field, 0, size);
    // The field is zeroed first and at most size - 1 bytes are copied, so a NUL always follows: 31
    // bytes for a name, 15 for a type.
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

bool entry_is(const uint8_t* entry, PartitionKey key)
{
    return field_is(entry, PARTITION_NAME_SIZE, key.name) &&
           field_is(entry + PARTITION_TYPE_AT, PARTITION_TYPE_SIZE, key.type);
}

// Moves the entries from slot 1 on one slot up, copies the first into slot 1
// and deepens every entry but the first.
void open_slot_under_root(uint8_t* data, PartitionTableFrame& frame)
{
    uint8_t* root = data + BTPA_HEADER_SIZE;
    // Needs count below 32. With count 3, slots 1 and 2 move to slots 2 and 3, the root is copied
    // into slot 1, and count becomes 4.
    memmove(root + 2 * BTPA_ENTRY_SIZE, root + BTPA_ENTRY_SIZE, (frame.count - 1) * BTPA_ENTRY_SIZE);
    memcpy(root + BTPA_ENTRY_SIZE, root, BTPA_ENTRY_SIZE);
    ++frame.count;
    for (size_t i = 1; i < frame.count; ++i) {
        uint8_t* depth = root + i * BTPA_ENTRY_SIZE + BTPA_DEPTH_AT;
        // Every depth but the root's rises by one, including the copy's in slot 1, which places
        // that copy one level under the root.
        store_le(depth, load_le(depth, 4) + 1, 4);
    }
}

}  // namespace

bool is_partition_table(uint32_t magic)
{
    return magic == BTPA_MAGIC || magic == BTPB_MAGIC;
}

bool partition_table_frame(const uint8_t* data, size_t length, PartitionTableFrame& frame,
                           std::string& error)
{
    if (!data || length < 4) {
        error = "table of " + std::to_string(length) + " bytes has no magic";
        return false;
    }
    uint32_t magic = static_cast<uint32_t>(load_le(data, 4));
    if (magic == BTPB_MAGIC && length < BTPB_HEADER_SIZE) {
        error = "BTPB table of " + std::to_string(length) + " bytes, shorter than its header";
        return false;
    }
    // The count is read only when 8 bytes are present; a shorter BTPA input then fails
    // btpa_frame's length check anyway.
    uint32_t count = length >= 8 ? static_cast<uint32_t>(load_le(data + 4, 4)) : 0;
    if (magic == BTPA_MAGIC)
        return btpa_frame(length, count, frame, error);
    if (magic == BTPB_MAGIC)
        return btpb_frame(length, count, frame, error);
    char text[64];
    snprintf(text, sizeof text, "unknown table magic 0x%08x", magic);
    error = text;
    return false;
}

size_t partition_table_length(const PartitionTableFrame& frame)
{
    if (frame.layout == PartitionLayout::BTPA)
        return BTPA_TABLE_SIZE;
    return BTPB_HEADER_SIZE + frame.count * BTPB_ENTRY_SIZE;
}

void partition_table_seal(uint8_t* data, const PartitionTableFrame& frame)
{
    // The count goes in before the CRC because the CRC covers it.
    store_le(data + 4, frame.count, 4);
    store_le(data + crc_at(frame.layout), table_crc(data, frame), 4);
}

bool partition_table_read(const uint8_t* data, size_t length, PartitionTable& table,
                          std::string& error)
{
    table.entries.clear();
    PartitionTableFrame frame;
    if (!partition_table_frame(data, length, frame, error))
        return false;
    table.layout = frame.layout;
    // Both CRCs are kept and never compared here.
    table.stored_crc = static_cast<uint32_t>(load_le(data + crc_at(frame.layout), 4));
    table.computed_crc = table_crc(data, frame);
    table.entries.reserve(frame.count);
    for (size_t i = 0; i < frame.count; ++i)
        table.entries.push_back(read_entry(data + entry_at(frame.layout, i), frame.layout));
    return true;
}

bool partition_table_write(const PartitionTable& table, std::vector<uint8_t>& out)
{
    // Too many BTPA entries are rejected before out is touched; BTPB has no limit here.
    PartitionTableFrame frame{table.layout, table.entries.size()};
    if (table.layout == PartitionLayout::BTPA && frame.count > BTPA_MAX_ENTRIES)
        return false;
    // The buffer is zero-filled at full length, so unused BTPA slots stay zero and text fields get
    // their padding.
    out.assign(partition_table_length(frame), 0);
    store_le(out.data(), table.layout == PartitionLayout::BTPA ? BTPA_MAGIC : BTPB_MAGIC, 4);
    for (size_t i = 0; i < frame.count; ++i)
        write_entry(out.data() + entry_at(table.layout, i), table.entries[i], table.layout);
    partition_table_seal(out.data(), frame);
    return true;
}

PartitionEdit partition_table_insert_under_root(uint8_t* data, PartitionTableFrame& frame, PartitionKey root,
                                                PartitionKey added, std::string& error)
{
    // Only the first entry is compared with root. For a BTPB or empty table, neither the bytes nor
    // error change.
    if (frame.layout != PartitionLayout::BTPA || frame.count == 0 || !entry_is(data + BTPA_HEADER_SIZE, root))
        return PartitionEdit::NOT_FOUND;
    // Checked before anything moves, so a full table stays unchanged.
    if (frame.count == BTPA_MAX_ENTRIES) {
        error = "BTPA table of 32 entries has no room for \"" + std::string(added.name) + "\"";
        return PartitionEdit::FULL;
    }
    open_slot_under_root(data, frame);
    // After the move, slot 1 holds a copy of the root with its numbers; only its name and type are
    // replaced.
    uint8_t* child = data + entry_at(frame.layout, 1);
    set_field(child, PARTITION_NAME_SIZE, added.name);
    set_field(child + PARTITION_TYPE_AT, PARTITION_TYPE_SIZE, added.type);
    // open_slot_under_root has already raised frame.count, so the seal stores the new count.
    partition_table_seal(data, frame);
    return PartitionEdit::DONE;
}

size_t partition_table_retype(uint8_t* data, const PartitionTableFrame& frame, std::string_view from,
                              std::string_view to)
{
    size_t retyped = 0;
    for (size_t i = 0; i < frame.count; ++i) {
        uint8_t* type = data + entry_at(frame.layout, i) + PARTITION_TYPE_AT;
        if (field_is(type, PARTITION_TYPE_SIZE, from)) {
            set_field(type, PARTITION_TYPE_SIZE, to);
            ++retyped;
        }
    }
    // Nothing changed means no seal, so the stored CRC stays as it was.
    if (retyped > 0)
        partition_table_seal(data, frame);
    return retyped;
}
