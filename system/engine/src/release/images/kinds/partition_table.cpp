// Partition table images: the flat partition list as a "BTPA" or a "BTPB"
// table (formats/partition_table.h). A "BTPA" table takes at most 32
// partitions whose values fit its 32-bit fields.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"

#include "core/files.h"
#include "formats/partition_table.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

static_assert(PARTITION_VALUE_UNSET == RELEASE_ALL_ONES);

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

PartitionTable table_of(const std::vector<PartitionNode>& list, PartitionLayout layout)
{
    PartitionTable table;
    table.layout = layout;
    table.entries.reserve(list.size());
    for (const PartitionNode& node : list)
        table.entries.push_back({node.name, type_text(node), node.start, node.size, node.vstart, node.vsize,
                                 static_cast<uint64_t>(node.depth)});
    return table;
}

// A value a 32-bit field holds: "none" (all ones) or one that loses no bits.
bool fits_32(uint64_t value)
{
    return value == RELEASE_ALL_ONES || value <= UINT32_MAX;
}

bool fits_btpa(const PartitionNode& node)
{
    return fits_32(node.start) && fits_32(node.size) && fits_32(node.vstart) && fits_32(node.vsize) &&
           fits_32(static_cast<uint64_t>(node.depth));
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
    std::vector<uint8_t> bytes;
    if (!partition_table_write(table_of(*list, PartitionLayout::BTPA), bytes)) {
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
    return write_table(job, bytes);
}

bool write_bptb_image(ImageJob& job)
{
    const std::vector<PartitionNode>* list = checked_list(job);
    std::vector<uint8_t> bytes;
    return list && partition_table_write(table_of(*list, PartitionLayout::BTPB), bytes) && write_table(job, bytes);
}
