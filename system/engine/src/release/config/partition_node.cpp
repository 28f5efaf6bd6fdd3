// Partition nodes read from layout files and from a variant's partial nodes,
// and found by name.
#include "release/config/partition_node.h"

#include "release/config/json.h"

void release_partition_apply(PartitionNode& node, const Json::Value& partial)
{
    if (!partial.isObject())
        throw ReleaseError("a partition of the layout is " + release_describe(partial) + ", not an object");
    for (const std::string& key : partial.getMemberNames()) {
        const char* name = key.c_str();
        // Keys other than these five, "name" among them, are ignored here; release_partition_read
        // sets the name afterwards.
        if (key == "format") {
            node.format = release_text(partial, name);
        } else if (key == "size") {
            node.size = release_size(partial, name);
        } else if (key == "vstart") {
            node.has_vstart = release_has(partial, name);
            // A vstart key without a present value clears has_vstart and resets vstart to all
            // ones.
            node.vstart = node.has_vstart ? release_size(partial, name) : RELEASE_ALL_ONES;
        } else if (key == "disable") {
            node.disable = release_flag(partial, name);
        } else if (key == "partitions") {
            // A "partitions" member replaces the whole child list; children are read as full
            // nodes, not merged.
            node.partitions.clear();
            for (const Json::Value& child : release_array(partial, name))
                node.partitions.push_back(release_partition_read(child));
        }
    }
}

PartitionNode release_partition_read(const Json::Value& object)
{
    PartitionNode node;
    release_partition_apply(node, object);
    node.name = release_text(object, "name");
    return node;
}

PartitionNode* release_partition_find_by_name(PartitionNode& node, const std::string& name)
{
    for (PartitionNode& child : node.partitions) {
        // The first match in depth-first order wins; children of nodes that are neither "part" nor
        // "flash" are not searched.
        if (child.name == name)
            return &child;
        if (child.is_container())
            if (PartitionNode* found = release_partition_find_by_name(child, name))
                return found;
    }
    return nullptr;
}
