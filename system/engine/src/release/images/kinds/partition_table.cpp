// Partition table images: the flat partition list as a "BTPA" table (fixed
// size, 32-bit fields) or a "BTPB" table (one 88-byte entry per partition,
// 64-bit fields). Little-endian; CRC-32 of zlib.
#include "release/images/image_kind.h"
#include "release/images/images.h"
#include "release/config/json.h"
#include "release/layout/partition.h"

#include "core/files.h"
#include "core/little_endian.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BTPA_MAGIC = 0x41505442;
constexpr uint32_t BTPB_MAGIC = 0x42505442;
constexpr size_t BTPA_MAX_ENTRIES = 32;
constexpr size_t BTPA_ENTRY_SIZE = 68;
constexpr size_t BTPA_SIZE = 8 + BTPA_MAX_ENTRIES * BTPA_ENTRY_SIZE + 4;
constexpr size_t BTPB_HEADER_SIZE = 16;
constexpr size_t BTPB_ENTRY_SIZE = 88;
constexpr size_t NAME_SIZE = 32;
constexpr size_t TYPE_SIZE = 16;
constexpr uint64_t NO_VALUE_32 = 0xFFFFFFFFu;

// The type field: a flash device's format, a NUL and its flash id; "area" for
// an EMMC area; else the format.
std::string type_text(const PartitionNode& node)
{
    if (node.flash_id)
        return node.format + '\0' + std::to_string(*node.flash_id);
    if (node.emmc_area)
        return "area";
    return node.format;
}

// Name and type, each cut to leave its terminating NUL.
void store_texts(uint8_t* p, const PartitionNode& node)
{
    memcpy(p, node.name.data(), std::min(node.name.size(), NAME_SIZE - 1));
    std::string type = type_text(node);
    memcpy(p + NAME_SIZE, type.data(), std::min(type.size(), TYPE_SIZE - 1));
}

// A 32-bit field; "none" (all ones) stays all ones. False for a value that
// would lose bits.
bool narrow(uint64_t value, uint64_t& out)
{
    out = value == RELEASE_ALL_ONES ? NO_VALUE_32 : value;
    return out <= NO_VALUE_32;
}

bool store_btpa_entry(uint8_t* p, const PartitionNode& node, const std::string& indent)
{
    uint64_t fields[5];
    if (!narrow(node.start, fields[0]) || !narrow(node.size, fields[1]) || !narrow(node.vstart, fields[2]) ||
        !narrow(node.vsize, fields[3]) || !narrow(static_cast<uint64_t>(node.depth), fields[4])) {
        printf("%serror: partition \"%s\" does not fit the 32-bit fields of an aptb table.\n", indent.c_str(),
               node.name.c_str());
        return false;
    }
    store_texts(p, node);
    for (size_t i = 0; i < 5; ++i)
        store_le(p + NAME_SIZE + TYPE_SIZE + 4 * i, fields[i], 4);
    return true;
}

void store_btpb_entry(uint8_t* p, const PartitionNode& node)
{
    store_texts(p, node);
    uint8_t* numbers = p + NAME_SIZE + TYPE_SIZE;
    store_le(numbers, node.start, 8);
    store_le(numbers + 8, node.size, 8);
    store_le(numbers + 16, node.vstart, 8);
    store_le(numbers + 24, node.vsize, 8);
    numbers[32] = static_cast<uint8_t>(node.depth);
}

uint32_t crc_of(const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

bool write_table(int fd, const std::vector<uint8_t>& table, const std::string& indent)
{
    if (write_fully(fd, table.data(), table.size()))
        return true;
    printf("%serror: writing the partition table failed: %s\n", indent.c_str(), strerror(errno));
    return false;
}

// The flat list with every vsize set, once every flashed image fits.
std::vector<PartitionNode>* checked_list(const Json::Value& entry, ReleaseConfig& config, const std::string& indent)
{
    if (!config.flattened) {
        printf("%serror: partition table \"%s\" is made before the partition layout.\n", indent.c_str(),
               release_text(entry, "name").c_str());
        return nullptr;
    }
    if (!release_partition_check_image_size(config.flat_partitions, config))
        return nullptr;
    return &config.flat_partitions;
}

}  // namespace

bool release_write_aptb_image(const ReleaseImageJob& job)
{
    std::string indent = release_indent(job.depth);
    std::vector<PartitionNode>* list = checked_list(job.entry, job.config, indent);
    if (!list)
        return false;
    if (list->size() > BTPA_MAX_ENTRIES) {
        printf("%serror: too many partition tables defined.\n", indent.c_str());
        return false;
    }
    std::vector<uint8_t> table(BTPA_SIZE, 0);
    store_le(table.data(), BTPA_MAGIC, 4);
    store_le(table.data() + 4, list->size(), 4);
    for (size_t i = 0; i < list->size(); ++i)
        if (!store_btpa_entry(table.data() + 8 + i * BTPA_ENTRY_SIZE, (*list)[i], indent))
            return false;
    store_le(table.data() + BTPA_SIZE - 4, crc_of(table.data(), BTPA_SIZE - 4), 4);
    return write_table(job.fd, table, indent);
}

bool release_write_bptb_image(const ReleaseImageJob& job)
{
    std::string indent = release_indent(job.depth);
    std::vector<PartitionNode>* list = checked_list(job.entry, job.config, indent);
    if (!list)
        return false;
    std::vector<uint8_t> table(BTPB_HEADER_SIZE + list->size() * BTPB_ENTRY_SIZE, 0);
    store_le(table.data(), BTPB_MAGIC, 4);
    store_le(table.data() + 4, list->size(), 4);
    for (size_t i = 0; i < list->size(); ++i)
        store_btpb_entry(table.data() + BTPB_HEADER_SIZE + i * BTPB_ENTRY_SIZE, (*list)[i]);
    store_le(table.data() + 8, crc_of(table.data(), table.size()), 4);
    return write_table(job.fd, table, indent);
}
