// The partition layout: the tree of config/partition_node.h sized against the
// flash descriptions and the flashed images, placed and flattened.
#pragma once

#include "release/config/partition_node.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

struct ReleaseConfig;

// A copy of the node without its disabled descendants.
PartitionNode release_partition_drop_disabled(const PartitionNode& node);
// Gives each first-level node named like a flash entry its size, flashId and
// flashType, and the root its name "all", format "group" and the sum.
bool release_partition_check_flash_level(ReleaseConfig& config);
// Sizes the children of a "part" or "flash" node (recursively) against the
// flash description.
bool release_partition_layout_children(PartitionNode& node, const ReleaseConfig& config,
                                       const Json::Value& flash);
void release_partition_assign_start(PartitionNode& root, uint64_t start, int depth);
void release_partition_assign_vstart(PartitionNode& node, uint64_t inherited);
// Appends the pre-order list: root, flash device, its partitions depth first.
void release_partition_flatten(const PartitionNode& node, std::vector<PartitionNode>& list);
// Sets every element's vsize and checks that each flashed image fits.
bool release_partition_check_image_size(std::vector<PartitionNode>& list, const ReleaseConfig& config);
// The partitions in layout order: the flat list once the layout step has run,
// before it the tree in the same pre-order (without starts and depths yet).
std::vector<PartitionNode> release_partitions_in_order(const ReleaseConfig& config);

// The image-step part of a generate job: flash level, sizes of every flash
// device's partitions, starts, virtual starts, and the flat list in
// config.flat_partitions.
bool release_layout_partitions(ReleaseConfig& config);
