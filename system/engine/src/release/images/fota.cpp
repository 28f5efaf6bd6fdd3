// Fota images: where each updatable partition starts and which image it
// takes; a group of partitions ("part") gets one image of its members, each
// at its own offset in the group, the space between them erased.
#include "release/images/images.h"

#include "release/config/json.h"
#include "release/files/image_io.h"

#include "core/files.h"
#include "core/unique_fd.h"


#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint64_t FOTA_BLOCK = 4096;
constexpr const char* MEMBER_INDENT = "      ";
constexpr const char* GROUP_INDENT = "    ";

void using_image(const Json::Value& entry, const char* indent)
{
    printf("%sUsing already opened/generated image \"%s\" with id \"%s\" ...\n", indent,
           release_text(entry, "name").c_str(), release_text(entry, "image").c_str());
    printf("%sDone.\n", indent);
}

bool flashes_into(const Json::Value& command, const std::string& partition)
{
    return release_text(command, "command") == "flash" && release_text(command, "partition") == partition;
}

// The first "flash" command into the partition, or null.
const Json::Value* flash_command(const ReleaseConfig& config, const std::string& partition)
{
    for (const Json::Value& command : release_array(config.doc, "commands"))
        if (flashes_into(command, partition))
            return &command;
    return nullptr;
}

// The entry position of the first "flash" command into the partition that
// names one.
std::optional<size_t> member_image(const ReleaseConfig& config, const std::string& partition)
{
    for (const Json::Value& command : release_array(config.doc, "commands"))
        if (flashes_into(command, partition))
            if (std::optional<size_t> entry = release_image_index(config, release_text(command, "name")))
                return entry;
    return std::nullopt;
}

// The erased value of a flash device: its description's `erasedValue`, 0
// when it has none.
bool erased_value(const ReleaseConfig& config, const std::string& flash, uint8_t& value)
{
    value = 0;
    const Json::Value* entry = release_find_named(release_array(config.doc, "flashes"), "name", flash);
    if (!entry)
        return true;
    const Json::Value& member = release_member(release_object(*entry, "flash"), "erasedValue");
    uint64_t number = 0;
    if (!member.isNull() && !release_value_number(member, 0xFFFFFFFF, number)) {
        printf("error: flash config \"%s\" has no valid erasedValue.\n", flash.c_str());
        return false;
    }
    value = static_cast<uint8_t>(number);
    return true;
}

// A group's image: the flashed partitions below it in layout order, each
// padded with zeros to the block and with the erased value to its partition's
// size; a partition without image is erased whole, a group without image
// gives its own members. Erased bytes at the end are left out.
class GroupWriter {
public:
    GroupWriter(const ReleaseConfig& config, int out, uint8_t erased) : config_(config), out_(out), erased_(erased) {}

    bool write(const std::vector<PartitionNode>& list, size_t group)
    {
        size_t i = group + 1;
        while (i < list.size() && list[i].depth > list[group].depth) {
            const PartitionNode& member = list[i++];
            if (std::optional<size_t> entry = member_image(config_, member.name)) {
                if (!add_image(*entry, member))
                    return false;
                while (i < list.size() && list[i].depth > member.depth)  // its own partitions are in the image
                    ++i;
            } else if (!member.is_container()) {
                pending_ += member.size;
            }
        }
        return true;
    }

private:
    bool add_image(size_t index, const PartitionNode& member)
    {
        const Json::Value& entry = config_.doc["images"][static_cast<Json::ArrayIndex>(index)];
        using_image(entry, MEMBER_INDENT);
        const StoredImage* image = config_.store.find(index);
        if (!image) {
            printf("error: image \"%s\" was not generated.\n", release_text(entry, "name").c_str());
            return false;
        }
        uint64_t length = image->size;
        uint64_t padded = (length + FOTA_BLOCK - 1) / FOTA_BLOCK * FOTA_BLOCK;
        if (padded > member.size) {
            printf("error: image \"%s\" padded to %llu bytes is larger than partition \"%s\".\n",
                   release_text(entry, "name").c_str(), static_cast<unsigned long long>(padded), member.name.c_str());
            printf("Unexpect error!\n");
            return false;
        }
        if (!release_fill_image(out_, erased_, pending_) ||
            !release_copy_image(image->fd.get(), 0, length, out_) ||
            !release_fill_image(out_, 0, padded - length))
            return false;
        pending_ = member.size - padded;
        return true;
    }

    const ReleaseConfig& config_;
    int out_;
    uint8_t erased_;
    uint64_t pending_ = 0;  // erased bytes not written until another image follows
};

bool group_image(ReleaseConfig& config, Json::Value& element, const std::vector<PartitionNode>& list, size_t group,
                 uint8_t erased)
{
    std::string partition = list[group].name;
    std::string image = partition + ".img";
    element["image"] = image;
    printf("%sGenerating group image \"%s\" with id \"%s\" ...\n", GROUP_INDENT, partition.c_str(), image.c_str());
    UniqueFd out(tmpfile_fd());
    if (!out.valid() || !GroupWriter(config, out.get(), erased).write(list, group))
        return false;
    Json::Value entry(Json::objectValue);
    entry["name"] = partition;
    entry["image"] = image;
    entry["format"] = "raw";
    entry["io"] = "out";
    config.store.put(config.doc["images"].size(), std::move(out));
    config.doc["images"].append(entry);
    printf("%sDone.\n", GROUP_INDENT);
    return true;
}

bool fota_element(ReleaseConfig& config, Json::Value& element, const std::vector<PartitionNode>& list)
{
    std::string partition = release_text(element, "partition");
    uint8_t erased = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const PartitionNode& node = list[i];
        if (node.format == PTABLE_TYPE_FLASH && !erased_value(config, node.name, erased))
            return false;
        if (node.name != partition)
            continue;
        element["start"] = Json::UInt64(node.start);
        if (node.format == PTABLE_TYPE_PART)
            return group_image(config, element, list, i, erased);
        const Json::Value* command = flash_command(config, partition);
        if (!command)
            return true;
        std::string name = release_text(*command, "name");
        const Json::Value* entry = release_find_image(config, name);
        if (!entry) {
            printf("error: no image \"%s\" defined in template.\n", name.c_str());
            return false;
        }
        element["image"] = release_text(*entry, "image");
        using_image(*entry, GROUP_INDENT);
        return true;
    }
    printf("%swarning: fota partition \"%s\" not found in the partition layout; skipped.\n", GROUP_INDENT,
           partition.c_str());
    return true;
}

}  // namespace

bool release_generate_fota_images(ReleaseConfig& config)
{
    printf("  Generating fota images ...\n");
    release_array(config.doc, "fota");
    Json::Value& fota = config.doc["fota"];
    release_require_objects(fota, "fota");
    for (Json::Value& element : fota)
        if (!fota_element(config, element, config.flat_partitions))
            return false;
    printf("  Done.\n");
    return true;
}
