// The partition tree a working configuration holds: one node per flash
// device under the root, read from a layout file and a variant's partial
// nodes; layout/ sizes, places and flattens it.
#pragma once

#include "release/config/size.h"

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* PTABLE_TYPE_FLASH = "flash";  // a flash device (first level only)
inline constexpr const char* PTABLE_TYPE_PART = "part";    // a partition of sub-partitions
inline constexpr const char* PTABLE_TYPE_GROUP = "group";  // the root
inline constexpr const char* PTABLE_TYPE_CUST = "cust";    // vsize is always the size

struct PartitionNode {
    std::string name;    // the root's becomes "all"
    std::string format;  // one of the types above, or a plain partition's table type
    // Bytes. In the layout 0 asks for the size of the flashed image (or of the
    // children) and RELEASE_ALL_ONES for the rest of the parent; set by layout.
    uint64_t size = 0;
    // The layout's virtual start when has_vstart; after placing every node's
    // virtual start (RELEASE_ALL_ONES: none).
    bool has_vstart = false;
    uint64_t vstart = RELEASE_ALL_ONES;
    uint64_t start = 0;  // within its flash device or EMMC area
    int depth = 0;       // 0 root, 1 flash devices, +1 per level
    uint64_t vsize = 0;  // size of the content (partition table check)
    bool emmc_area = false;
    std::optional<int64_t> flash_id;  // first level: the flash entry's id, once assigned
    std::string flash_type;           // first level: the flash description's type
    bool disable = false;
    std::vector<PartitionNode> partitions;  // children, in address order

    bool is_container() const { return format == PTABLE_TYPE_PART || format == PTABLE_TYPE_FLASH; }
};

// A node from a layout file's object (the layout file itself is the root).
// Throws ReleaseError on members of the wrong type.
PartitionNode release_partition_read(const Json::Value& object);
// Copies the members of a partial node over `node` ("name" excepted).
void release_partition_apply(PartitionNode& node, const Json::Value& partial);
// Depth first through "part" and "flash" nodes; null when none has the name.
PartitionNode* release_partition_find_by_name(PartitionNode& node, const std::string& name);
