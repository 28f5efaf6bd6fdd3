// Placing the partition tree: disabled nodes dropped, starts, depths, virtual
// starts and the flat list.
#include "release/layout/partition.h"

#include "release/config/config.h"

namespace {

// own_vstart reads a vstart equal to this 32-bit value as no virtual start, that is
// RELEASE_ALL_ONES.
constexpr uint64_t NO_VSTART_32 = 0xFFFFFFFFu;

// The EMMC state while placing: the children of an EMMC flash device are
// areas with their own addresses.
struct Placing {
    bool emmc_area = false;
    int emmc_depth = 0;
};

PartitionNode without_children(const PartitionNode& node)
{
    PartitionNode copy = node;
    copy.partitions.clear();
    return copy;
}

// Leaves and nested "part" nodes start at a running offset: children of sizes 10 and 20 under
// start s get s and s + 10. Each flash device starts at 0 in its own address space. Under an EMMC
// flash, its direct "part" children are flagged as areas and each restarts at 0.
void place(PartitionNode& node, uint64_t start, int depth, Placing& state)
{
    node.start = start;
    node.depth = depth;
    uint64_t next = start;
    for (PartitionNode& child : node.partitions) {
        if (child.format == PTABLE_TYPE_PART) {
            bool area = state.emmc_area && depth == state.emmc_depth;
            if (area)
                child.emmc_area = true;
            place(child, area ? 0 : next, depth + 1, state);
        } else if (child.format == PTABLE_TYPE_FLASH) {
            state.emmc_area = child.flash_type == "EMMC";
            if (state.emmc_area)
                state.emmc_depth = depth + 1;
            place(child, 0, depth + 1, state);
        } else {
            child.start = next;
            child.depth = depth + 1;
        }
        next += child.size;
    }
}

uint64_t own_vstart(const PartitionNode& node)
{
    return node.vstart == NO_VSTART_32 ? RELEASE_ALL_ONES : node.vstart;
}

}  // namespace

// Leaves are copied whole and containers are rebuilt recursively. A disabled child is dropped with
// its whole subtree.
PartitionNode release_partition_drop_disabled(const PartitionNode& node)
{
    PartitionNode result = without_children(node);
    for (const PartitionNode& child : node.partitions) {
        if (child.disable)
            continue;
        result.partitions.push_back(child.is_container() ? release_partition_drop_disabled(child) : child);
    }
    return result;
}

void release_partition_assign_start(PartitionNode& root, uint64_t start, int depth)
{
    Placing state;
    place(root, start, depth, state);
}

// A node without its own vstart takes its parent's vstart plus its offset from the parent's start:
// a parent with v 0x1000 and start 0x200 gives a child at 0x300 the vstart 0x1100. Once
// RELEASE_ALL_ONES is inherited, it passes down unchanged.
void release_partition_assign_vstart(PartitionNode& node, uint64_t inherited)
{
    uint64_t v = node.has_vstart ? own_vstart(node) : inherited;
    node.vstart = v;
    for (PartitionNode& child : node.partitions) {
        uint64_t w = child.has_vstart            ? own_vstart(child)
                     : v != RELEASE_ALL_ONES ? v + child.start - node.start
                                             : RELEASE_ALL_ONES;
        if (child.is_container())
            release_partition_assign_vstart(child, w);
        else
            child.vstart = w;
    }
}

void release_partition_flatten(const PartitionNode& node, std::vector<PartitionNode>& list)
{
    list.push_back(without_children(node));
    for (const PartitionNode& child : node.partitions) {
        if (child.is_container())
            release_partition_flatten(child, list);
        else
            list.push_back(child);
    }
}

// Before layout, the list is in the same order but without starts and depths.
std::vector<PartitionNode> release_partitions_in_order(const ReleaseConfig& config)
{
    if (config.flattened)
        return config.flat_partitions;
    std::vector<PartitionNode> list;
    release_partition_flatten(config.partitions, list);
    return list;
}
