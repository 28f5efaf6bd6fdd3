// The image step's FIP entry: a certificate-only FIP lists its members at
// their offsets from the FIP's own place in the flash's virtual addresses.
#include "release/images/kinds/key_images.h"

#include "release/images/images.h"
#include "release/config/json.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace {

// Before the partitions are flattened no node is found, so every member then fails with the "not
// flashed" message.
const PartitionNode* flat_partition(const ReleaseConfig& config, const std::string& name)
{
    if (!config.flattened)
        return nullptr;
    for (const PartitionNode& node : config.flat_partitions)
        if (node.name == name)
            return &node;
    return nullptr;
}

// The virtual starts of the partitions that commands flash the named images to.
void flashed_vstarts(const ReleaseConfig& config, const std::string& a, const std::string& b,
                     std::map<std::string, uint64_t>& vstarts)
{
    // Only "image" commands naming the FIP or the member count, and a later command for the same
    // name overwrites the earlier one's virtual start in the map.
    for (const Json::Value& command : release_array(config.doc, "commands")) {
        std::string name = release_text(command, "name");
        if (release_text(command, "type") != "image" || (name != a && name != b))
            continue;
        // A command whose partition is absent from the flat list adds nothing, so that name later
        // fails in vstart_of.
        if (const PartitionNode* node = flat_partition(config, release_text(command, "partition")))
            vstarts[name] = node->vstart;
    }
}

bool vstart_of(const std::map<std::string, uint64_t>& vstarts, const std::string& name, const std::string& indent,
               uint64_t& vstart)
{
    auto found = vstarts.find(name);
    // RELEASE_ALL_ONES marks a partition without a virtual start and is treated like no command at
    // all.
    if (found != vstarts.end() && found->second != RELEASE_ALL_ONES) {
        vstart = found->second;
        return true;
    }
    printf("%serror: image \"%s\" is not flashed to a partition with a virtual start.\n", indent.c_str(),
           name.c_str());
    return false;
}

bool assign_offsets(const std::string& self, Json::Value& fip, const ReleaseConfig& config, const std::string& indent)
{
    if (!fip.isMember("images"))
        return true;
    for (Json::Value& member : fip["images"]) {
        std::string image = release_text(member, "image");
        // The map is rebuilt for each member and holds at most two names, the FIP and that member.
        std::map<std::string, uint64_t> vstarts;
        flashed_vstarts(config, self, image, vstarts);
        uint64_t base = 0;
        uint64_t at = 0;
        // For example, a FIP at 0x10000 and a member at 0x8000 give 0x8000 - 0x10000, which wraps
        // to 0xFFFF8000.
        if (!vstart_of(vstarts, self, indent, base) || !vstart_of(vstarts, image, indent, at))
            return false;
        // 32 bits, wrapping: the device adds the offset to the FIP's own place.
        member["offset"] = Json::UInt64(static_cast<uint32_t>(at - base));
    }
    return true;
}

}  // namespace

bool release_write_fip_image(const ReleaseImageJob& job)
{
    // The offsets go into this copy and are passed on to the writer, leaving the job's entry
    // unchanged.
    Json::Value fip = release_object(job.entry, "fip");
    // At stage 1 only certificate requests are made, so no offsets are needed and unflashed images
    // do not fail there.
    if (release_flag(fip, "certOnly") && job.config.stage != RELEASE_STAGE_1 &&
        !assign_offsets(release_text(job.entry, "name"), fip, job.config, release_indent(job.depth)))
        return false;
    // The writer reports success with 0.
    return write_fip_image(fip, job.config, job.fd, job.depth) == 0;
}
