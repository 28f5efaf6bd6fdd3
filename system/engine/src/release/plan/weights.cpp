// Progress weights of the commands and the values of "upgrade" commands.
#include "release/config/json.h"
#include "release/layout/partition.h"
#include "release/plan/plan.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint64_t BLOCK_4K = 4096;

// Rounds up to a multiple of 4096: 5000 gives 8192, 4096 stays 4096, and 0 stays 0.
uint64_t ceil_4k(uint64_t size)
{
    return (size + BLOCK_4K - 1) / BLOCK_4K * BLOCK_4K;
}

// The partition a command names, and whether it lies on an EMMC flash (the
// type of the last flash device before it in the list).
struct Target {
    // Points into config.flat_partitions, so it stays usable only while that list is unchanged.
    const PartitionNode* node = nullptr;
    bool emmc = false;
};

Target find_target(const ReleaseConfig& config, const std::string& name)
{
    Target target;
    // In list order, each depth-1 flash node resets emmc, so a partition takes the type of the
    // nearest flash device before it.
    for (const PartitionNode& node : config.flat_partitions) {
        if (node.depth == 1 && node.format == PTABLE_TYPE_FLASH)
            target.emmc = node.flash_type == "EMMC";
        if (node.name == name) {
            target.node = &node;
            return target;
        }
    }
    // A failed lookup reports false instead of the type of the last device seen.
    target.emmc = false;
    return target;
}

bool flash_weight(const ReleaseConfig& config, const Json::Value& command, uint64_t& weight)
{
    std::string image = release_text(command, "name");
    uint64_t size = release_image_size(config, image);
    Target target = find_target(config, release_text(command, "partition"));
    // A flash into an unknown partition weighs 0 and is not an error.
    if (!target.node) {
        weight = 0;
        return true;
    }
    if (size > target.node->size) {
        printf("error: partition \"%s\" too small to hold image with id \"%s\".\n", target.node->name.c_str(),
               image.c_str());
        return false;
    }
    // eMMC, image of 10000 bytes: 12288/512 = 24, plus 16 is 40, times 32 is 1280. Otherwise, with
    // a 1048576-byte partition: 1048576 + 12288 = 1060864.
    weight = target.emmc ? (ceil_4k(size) / 512 + 16) * 32 : target.node->size + ceil_4k(size);
    return true;
}

uint64_t erase_weight(const ReleaseConfig& config, const Json::Value& command)
{
    Target target = find_target(config, release_text(command, "partition"));
    if (!target.node)
        return 0;
    // On eMMC an erase has the fixed weight 512; otherwise it weighs the whole partition size.
    return target.emmc ? 512 : target.node->size;
}

std::vector<std::string> split_at_slashes(const std::string& text)
{
    // "a/b" gives {"a","b"}, "a/" gives {"a",""}, and "" gives {""}, so the result always has at
    // least one element and images[0] below exists.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(text.substr(start, slash - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The partition flashed with `image`, then "/" and the file name of each
// further image of the value; the weight is twice the first image's size.
bool upgrade_weight(ReleaseConfig& config, const Json::Value& command, uint64_t& weight)
{
    if (release_text(command, "type") != "value") {
        printf("error: unknown value type for command \"upgrade\".\n");
        return false;
    }
    std::string name = release_text(command, "name");
    std::string text = release_text(release_member(config.doc, "values"), name.c_str());
    std::vector<std::string> images = split_at_slashes(text);
    // The first piece must be the name of a catalog image.
    const Json::Value* first = release_find_image(config, images[0]);
    if (!first) {
        printf("error: incorrect value config \"%s\" for command \"upgrade\".\n", text.c_str());
        return false;
    }
    std::string resolved;
    // The partition comes from the first flash command of that image. With no such command,
    // resolved stays empty and the value starts with the first "/".
    for (const Json::Value& other : release_array(config.doc, "commands"))
        if (release_text(other, "command") == "flash" && release_text(other, "name") == images[0]) {
            resolved = release_text(other, "partition");
            break;
        }
    for (size_t i = 1; i < images.size(); ++i) {
        const Json::Value* entry = release_find_image(config, images[i]);
        if (!entry) {
            printf("error: incorrect value image \"%s (%s)\" for command \"upgrade\".\n", text.c_str(),
                   images[i].c_str());
            return false;
        }
        // For example, "kernel/dtb", with kernel flashed into "boot" and dtb's image id "dtb.img",
        // becomes "boot/dtb.img".
        resolved += "/" + release_text(*entry, "image");
    }
    // The value is overwritten in place, so later reads of values[name] see the resolved text.
    config.doc["values"][name] = resolved;
    // An image of 10000 bytes gives 2 * 12288 = 24576.
    weight = 2 * ceil_4k(release_image_size(config, images[0]));
    return true;
}

bool command_weight(ReleaseConfig& config, const Json::Value& command, uint64_t& weight)
{
    std::string kind = release_text(command, "command");
    // Kinds not handled below, such as "reboot", keep weight 0.
    weight = 0;
    if (kind == "flash")
        return flash_weight(config, command, weight);
    if (kind == "fuse")
        weight = release_image_size(config, release_text(command, "name"));
    else if (kind == "erase")
        weight = erase_weight(config, command);
    else if (kind == "upload") {
        Target target = find_target(config, release_text(command, "partition"));
        weight = target.node ? target.node->size : 0;
    } else if (kind == "upgrade")
        return upgrade_weight(config, command, weight);
    return true;
}

}  // namespace

bool release_generate_upgrade_commands(ReleaseConfig& config)
{
    printf("Calculating total progress weight ...\n");
    uint64_t total = 0;
    for (Json::ArrayIndex i = 0; i < release_array(config.doc, "commands").size(); ++i) {
        uint64_t weight = 0;
        // The command is read through config.doc because command_weight may also write into
        // config.doc["values"].
        if (!command_weight(config, config.doc["commands"][i], weight))
            return false;
        // Every command gets a weight member, even when it is 0.
        config.doc["commands"][i]["weight"] = Json::UInt64(weight);
        total += weight;
    }
    // For example, weights 1280, 512 and 24576 give a total of 26368.
    config.doc["values"]["weight"] = Json::UInt64(total);
    printf("Done.\n");
    return true;
}
