// Partition table images: the flat partition list as a "BTPA" table (fixed
// size, 32-bit fields) or a "BTPB" table (one 88-byte entry per partition,
// 64-bit fields). Little-endian; CRC-32 of zlib.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"

#include "core/files.h"
#include "core/little_endian.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tables' bytes, of lists that fit them.
namespace table {

constexpr size_t BTPA_MAX_ENTRIES = 32;
constexpr uint64_t NO_VALUE_32 = 0xFFFFFFFFu;
constexpr uint32_t BTPA_MAGIC = 0x41505442;
constexpr uint32_t BTPB_MAGIC = 0x42505442;
constexpr size_t BTPA_ENTRY_SIZE = 68;
constexpr size_t BTPA_SIZE = 8 + BTPA_MAX_ENTRIES * BTPA_ENTRY_SIZE + 4;
constexpr size_t BTPB_HEADER_SIZE = 16;
constexpr size_t BTPB_ENTRY_SIZE = 88;
constexpr size_t NAME_SIZE = 32;
constexpr size_t TYPE_SIZE = 16;

// A 32-bit field; "none" (all ones) stays all ones. False for a value that
// would lose bits.
bool narrow(uint64_t value, uint64_t& out)
{
    out = value == RELEASE_ALL_ONES ? NO_VALUE_32 : value;
    return out <= NO_VALUE_32;
}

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

uint32_t crc_of(const uint8_t* data, size_t length)
{
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

std::vector<uint8_t> btpa(const std::vector<PartitionNode>& list)
{
    std::vector<uint8_t> bytes(BTPA_SIZE, 0);
    store_le(bytes.data(), BTPA_MAGIC, 4);
    store_le(bytes.data() + 4, list.size(), 4);
    for (size_t i = 0; i < list.size(); ++i) {
        const PartitionNode& node = list[i];
        uint8_t* p = bytes.data() + 8 + i * BTPA_ENTRY_SIZE;
        uint64_t fields[5];
        narrow(node.start, fields[0]);
        narrow(node.size, fields[1]);
        narrow(node.vstart, fields[2]);
        narrow(node.vsize, fields[3]);
        narrow(static_cast<uint64_t>(node.depth), fields[4]);
        store_texts(p, node);
        for (size_t f = 0; f < 5; ++f)
            store_le(p + NAME_SIZE + TYPE_SIZE + 4 * f, fields[f], 4);
    }
    store_le(bytes.data() + BTPA_SIZE - 4, crc_of(bytes.data(), BTPA_SIZE - 4), 4);
    return bytes;
}

std::vector<uint8_t> btpb(const std::vector<PartitionNode>& list)
{
    std::vector<uint8_t> bytes(BTPB_HEADER_SIZE + list.size() * BTPB_ENTRY_SIZE, 0);
    store_le(bytes.data(), BTPB_MAGIC, 4);
    store_le(bytes.data() + 4, list.size(), 4);
    for (size_t i = 0; i < list.size(); ++i) {
        const PartitionNode& node = list[i];
        uint8_t* p = bytes.data() + BTPB_HEADER_SIZE + i * BTPB_ENTRY_SIZE;
        store_texts(p, node);
        uint8_t* numbers = p + NAME_SIZE + TYPE_SIZE;
        store_le(numbers, node.start, 8);
        store_le(numbers + 8, node.size, 8);
        store_le(numbers + 16, node.vstart, 8);
        store_le(numbers + 24, node.vsize, 8);
        numbers[32] = static_cast<uint8_t>(node.depth);
    }
    store_le(bytes.data() + 8, crc_of(bytes.data(), bytes.size()), 4);
    return bytes;
}

}  // namespace table

bool fits_btpa(const PartitionNode& node)
{
    uint64_t field;
    return table::narrow(node.start, field) && table::narrow(node.size, field) &&
           table::narrow(node.vstart, field) && table::narrow(node.vsize, field) &&
           table::narrow(static_cast<uint64_t>(node.depth), field);
}

bool write_table(const ImageJob& job, const std::vector<uint8_t>& bytes)
{
    if (write_fully(job.out(), bytes.data(), bytes.size()))
        return true;
    job.print(0, "error: writing the partition table failed: %s\n", strerror(errno));
    return false;
}

// The flat list with every vsize set, once every flashed image fits.
const std::vector<PartitionNode>* checked_list(ImageJob& job)
{
    std::vector<PartitionNode>* list = job.laid_out();
    if (!list) {
        job.print(0, "error: partition table \"%s\" is made before the partition layout.\n",
                  release_text(job.entry(), "name").c_str());
        return nullptr;
    }
    return job.fit_images() ? list : nullptr;
}

}  // namespace

bool write_aptb_image(ImageJob& job)
{
    const std::vector<PartitionNode>* list = checked_list(job);
    if (!list)
        return false;
    if (list->size() > table::BTPA_MAX_ENTRIES) {
        job.print(0, "error: too many partition tables defined.\n");
        return false;
    }
    for (const PartitionNode& node : *list) {
        if (!fits_btpa(node)) {
            job.print(0, "error: partition \"%s\" does not fit the 32-bit fields of an aptb table.\n",
                      node.name.c_str());
            return false;
        }
    }
    return write_table(job, table::btpa(*list));
}

bool write_bptb_image(ImageJob& job)
{
    const std::vector<PartitionNode>* list = checked_list(job);
    return list && write_table(job, table::btpb(*list));
}
