#include "download/image_cache.h"

#include "core/files.h"
#include "core/little_endian.h"
#include "formats/flash_info.h"
#include "formats/partition_table.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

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

uint8_t* entry_at(std::vector<uint8_t>& table, const PartitionTableFrame& frame, size_t index)
{
    return table.data() + partition_entry_at(frame.layout, index);
}

// A copy of the root "all" of type "part" after it, named "external" of type
// "flash"; it and every entry after it one level deeper.
bool insert_external(std::vector<uint8_t>& table, PartitionTableFrame& frame, std::string& reason)
{
    if (frame.count == BTPA_MAX_ENTRIES) {
        reason = "BTPA table of 32 entries has no room for \"external\"";
        return false;
    }
    uint8_t* root = entry_at(table, frame, 0);
    memmove(root + 2 * BTPA_ENTRY_SIZE, root + BTPA_ENTRY_SIZE, (frame.count - 1) * BTPA_ENTRY_SIZE);
    memcpy(root + BTPA_ENTRY_SIZE, root, BTPA_ENTRY_SIZE);
    ++frame.count;
    for (size_t i = 1; i < frame.count; ++i) {
        uint8_t* depth = entry_at(table, frame, i) + BTPA_DEPTH_AT;
        store_le(depth, load_le(depth, 4) + 1, 4);
    }
    uint8_t* external = entry_at(table, frame, 1);
    set_field(external, PARTITION_NAME_SIZE, "external");
    set_field(external + PARTITION_TYPE_AT, PARTITION_TYPE_SIZE, "flash");
    return true;
}

bool rooted_at_all(const std::vector<uint8_t>& table, const PartitionTableFrame& frame)
{
    if (frame.layout != PartitionLayout::BTPA || frame.count == 0)
        return false;
    const uint8_t* root = table.data() + partition_entry_at(frame.layout, 0);
    return field_is(root, PARTITION_NAME_SIZE, "all") && field_is(root + PARTITION_TYPE_AT, PARTITION_TYPE_SIZE, "part");
}

bool write_all(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool adapt_partition_table(std::vector<uint8_t>& table, uint32_t& magic, std::string& reason)
{
    magic = table.size() >= 4 ? static_cast<uint32_t>(load_le(table.data(), 4)) : 0;
    if (!is_partition_table(magic)) {
        if (magic != FINF_MAGIC)
            magic = 0;
        return true;
    }
    PartitionTableFrame frame;
    if (!partition_table_frame(table.data(), table.size(), frame, reason))
        return false;
    if (rooted_at_all(table, frame) && !insert_external(table, frame, reason))
        return false;
    for (size_t i = 0; i < frame.count; ++i) {
        uint8_t* type = entry_at(table, frame, i) + PARTITION_TYPE_AT;
        if (field_is(type, PARTITION_TYPE_SIZE, "cust"))
            set_field(type, PARTITION_TYPE_SIZE, "raw");
    }
    partition_table_seal(table.data(), frame);
    return true;
}

bool adapt_partition_file(int fd, size_t size, std::vector<uint8_t>& table, uint32_t& magic, std::string& reason)
{
    table.resize(size);
    if (!pread_fully(fd, table.data(), size, 0))
        return false;
    if (!adapt_partition_table(table, magic, reason)) {
        fprintf(stderr, "partition table cannot be adapted for the device: %s\n", reason.c_str());
        return false;
    }
    return write_all(fd, table);
}
