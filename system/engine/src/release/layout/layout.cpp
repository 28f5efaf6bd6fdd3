// Sizes of the partition tree: the flash level, the children of every flash
// device and "part" node, and the whole layout step of a generate job.
#include "release/config/config.h"
#include "release/config/json.h"
#include "release/layout/partition.h"

#include <cstdio>

namespace {

// Reports a node that cannot hold sub-partitions and returns false, so that a caller can return
// its result in one step.
bool not_a_container(const PartitionNode& node)
{
    printf("error: partition \"%s\" of format \"%s\" holds no sub-partitions to lay out.\n", node.name.c_str(),
           node.format.c_str());
    return false;
}

// A container without a size: a flash whose sizes add up to all ones (-1).
bool no_size(const PartitionNode& node, const Json::Value& flash)
{
    // A flash node's message names its flash config, and any other container names only itself;
    // either way the caller gets false to pass on.
    if (node.format == PTABLE_TYPE_FLASH)
        printf("error: flash \"%s\" has no size: flashSize of flash config \"%s\" is -1.\n", node.name.c_str(),
               release_text(flash, "name").c_str());
    else
        printf("error: partition \"%s\" has no size to hold its sub-partitions.\n", node.name.c_str());
    return false;
}

// Adds with an overflow check. It fails and leaves `sum` unchanged when the total would pass
// RELEASE_ALL_ONES: with sum = ALL_ONES - 5, a size of 5 is taken but a size of 6 is refused.
bool add(uint64_t& sum, uint64_t size)
{
    if (size > RELEASE_ALL_ONES - sum)
        return false;
    sum += size;
    return true;
}

bool too_small(const PartitionNode& node)
{
    printf("error: partition(%s) size too small to hold all sub-partition.\n", node.name.c_str());
    return false;
}

// The size of the image flashed into `node` (a sparse image expanded),
// rounded up to the erase block.
bool size_from_image(PartitionNode& node, const ReleaseConfig& config, const Json::Value& flash)
{
    // Only the first "flash" command that names this partition counts, and any later one is
    // ignored. A size of 0 also covers the case where no command matched.
    uint64_t size = 0;
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        if (release_text(command, "command") != "flash" || release_text(command, "partition") != node.name)
            continue;
        size = release_image_content_size(config, release_text(command, "name"));
        break;
    }
    if (size == 0) {
        printf("error: can not find image size for partition \"%s\".\n", node.name.c_str());
        return false;
    }
    // A pebSize of 0 is refused here, because it would be a divisor in the rounding below.
    uint64_t peb = release_size(flash, "pebSize");
    if (peb == 0) {
        printf("error: flash config \"%s\" has no valid pebSize.\n", release_text(flash, "name").c_str());
        return false;
    }
    // Rounds up to whole erase blocks: size 5000 with peb 4096 gives 1 + 1 = 2 blocks, so 8192.
    uint64_t blocks = size / peb + (size % peb != 0);
    // The check keeps blocks * peb within 64 bits; a product that would overflow is reported as
    // too small.
    if (blocks > RELEASE_ALL_ONES / peb)
        return too_small(node);
    node.size = blocks * peb;
    return true;
}

// Returns a pointer into config.doc, to the first entry of that name, or nullptr when none
// matches.
const Json::Value* find_flash_entry(const ReleaseConfig& config, const std::string& name)
{
    for (const Json::Value& entry : release_array(config.doc, "flashes"))
        if (release_text(entry, "name") == name)
            return &entry;
    return nullptr;
}

}  // namespace

// Each flash entry is compared with every first-level node. Nodes that match no entry keep their
// size and are left out of the root's sum. The check for the "flash" format runs only while there
// are flash entries to match.
bool release_partition_check_flash_level(ReleaseConfig& config)
{
    PartitionNode& root = config.partitions;
    uint64_t sum = 0;
    for (const Json::Value& entry : release_array(config.doc, "flashes")) {
        std::string name = release_text(entry, "name");
        for (PartitionNode& node : root.partitions) {
            if (node.format != PTABLE_TYPE_FLASH) {
                printf("error: the first level partition format must be \"flash\"\n");
                return false;
            }
            if (node.name != name)
                continue;
            const Json::Value& flash = release_object(entry, "flash");
            uint64_t size = release_size(flash, "flashSize");
            // A node's size is flashSize plus combinedFlashSize; for example 4 GiB and 0 give 4
            // GiB, which is then added to the root's sum. An overflow in either addition fails.
            if (!add(size, release_size(flash, "combinedFlashSize")) || !add(sum, size)) {
                printf("error: flash config \"%s\" is larger than 64 bits can hold.\n", name.c_str());
                return false;
            }
            node.size = size;
            const Json::Value& id = release_member(entry, "id");
            // Cleared first, so that a flashId from an earlier run does not survive when the entry
            // has no "id".
            node.flash_id.reset();
            if (!id.isNull())
                node.flash_id = release_int(entry, "id");
            node.flash_type = release_text(flash, "type");
        }
    }
    root.name = "all";
    root.format = PTABLE_TYPE_GROUP;
    root.size = sum;
    return true;
}

// Children are sized in one pass. A child of size RELEASE_ALL_ONES is the auto-extended one and is
// held back. A "part" child is sized by recursion. A leaf of size 0 takes its size from its image,
// and any other leaf keeps its given size.
bool release_partition_layout_children(PartitionNode& node, const ReleaseConfig& config,
                                       const Json::Value& flash)
{
    if (!node.is_container())
        return not_a_container(node);
    uint64_t parent = node.size;
    if (parent == RELEASE_ALL_ONES)
        return no_size(node, flash);
    uint64_t sum = 0;
    PartitionNode* extended = nullptr;
    for (PartitionNode& child : node.partitions) {
        if (child.size == RELEASE_ALL_ONES) {
            if (extended) {
                printf("error: only one auto size extended partition allowed.\n");
                return false;
            }
            extended = &child;
            continue;
        }
        bool sized = child.format == PTABLE_TYPE_PART ? release_partition_layout_children(child, config, flash)
                     : child.size == 0                ? size_from_image(child, config, flash)
                                                      : true;
        if (!sized)
            return false;
        if (!add(sum, child.size))
            return too_small(node);
    }
    // The extended child gets what is left: a parent of 100 with fixed children of 30 and 20 gives
    // it 50. Because `sum >= parent` is refused, it never gets 0. Its own children are sized only
    // after its size is set, so they see a real parent.
    if (extended) {
        if (parent == 0) {
            printf("error: partition(%s) size should > 0 for having auto extended sub-partition.\n",
                   node.name.c_str());
            return false;
        }
        if (sum >= parent)
            return too_small(node);
        extended->size = parent - sum;
        return extended->format != PTABLE_TYPE_PART || release_partition_layout_children(*extended, config, flash);
    }
    // A parent of size 0 takes the sum of its children; a parent with a size must hold that sum.
    if (parent != 0 && sum > parent)
        return too_small(node);
    node.size = parent != 0 ? parent : sum;
    return true;
}

// Each element's vsize starts as its size. The first "flash" or "nop" command for the element
// decides the rest: an image of size 0 leaves vsize alone, and any other image sets vsize and must
// fit by its content size. A "cust" element takes its size back as vsize after that check.
bool release_partition_check_image_size(std::vector<PartitionNode>& list, const ReleaseConfig& config)
{
    const Json::Value& commands = release_array(config.doc, "commands");
    for (PartitionNode& element : list) {
        element.vsize = element.size;
        for (const Json::Value& command : commands) {
            std::string kind = release_text(command, "command");
            if ((kind != "flash" && kind != "nop") || release_text(command, "partition") != element.name)
                continue;
            std::string image = release_text(command, "name");
            if (release_image_size(config, image) != 0) {
                element.vsize = release_image_size(config, image);
                if (element.size < release_image_content_size(config, image)) {
                    printf("error: partition \"%s\" too small to hold image with id \"%s\".\n",
                           element.name.c_str(), image.c_str());
                    return false;
                }
            }
            break;
        }
        if (element.format == PTABLE_TYPE_CUST)
            element.vsize = element.size;
    }
    return true;
}

// The order matters. The flash level gives each flash node the size that bounds its children; the
// starts come before the virtual starts, which are derived from them; the flat list is cleared so
// that a second run does not append. Setting `flattened` makes release_partitions_in_order return
// this list.
bool release_layout_partitions(ReleaseConfig& config)
{
    if (!release_partition_check_flash_level(config))
        return false;
    PartitionNode& root = config.partitions;
    for (PartitionNode& node : root.partitions) {
        if (node.format != PTABLE_TYPE_FLASH) {
            printf("error: the first level partition format must be \"flash\"\n");
            return false;
        }
        const Json::Value* entry = find_flash_entry(config, node.name);
        if (!entry) {
            printf("error: no matched flash config \"%s\" found.\n", node.name.c_str());
            return false;
        }
        if (!release_partition_layout_children(node, config, release_object(*entry, "flash")))
            return false;
    }
    release_partition_assign_start(root, 0, 0);
    release_partition_assign_vstart(root, RELEASE_ALL_ONES);
    config.flat_partitions.clear();
    release_partition_flatten(root, config.flat_partitions);
    config.flattened = true;
    return true;
}
