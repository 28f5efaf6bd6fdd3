/*
 * Answers the image step from a ReleaseConfig held by reference. Images are looked up by index in
 * its store and described by the "images" entry at the same index. Partitions and flash commands
 * come from the document and the flattened list, and nested images are made one depth deeper.
 */
#include "release/images/config_job.h"

#include "release/config/json.h"
#include "release/images/images.h"
#include "release/layout/partition.h"

bool ConfigImageJob::make(const std::string& name)
{
    return release_generate_image(name, config_, depth() + 1);
}

std::optional<ImageFile> ConfigImageJob::image(const std::string& name) const
{
    // A name missing from "images", or not yet stored, gives nullopt.
    std::optional<size_t> index = release_image_index(config_, name);
    const StoredImage* stored = index ? config_.store.find(*index) : nullptr;
    if (!stored)
        return std::nullopt;
    // The store index and the "images" array index refer to the same image.
    const Json::Value& entry = config_.doc["images"][static_cast<Json::ArrayIndex>(*index)];
    return ImageFile{stored->fd.get(), stored->size, release_text(entry, "image")};
}

std::vector<PartitionNode> ConfigImageJob::partitions() const
{
    return release_partitions_in_order(config_);
}

std::vector<PartitionNode>* ConfigImageJob::laid_out()
{
    return config_.flattened ? &config_.flat_partitions : nullptr;
}

bool ConfigImageJob::fit_images()
{
    return release_partition_check_image_size(config_.flat_partitions, config_);
}

// Every "image" command of that name is scanned, so when several match, the last partition found
// wins. For example, commands into a then b give b's vstart. Without flattening the result is
// false and vstart is untouched.
bool ConfigImageJob::flashed_vstart(const std::string& image, uint64_t& vstart) const
{
    bool found = false;
    for (const Json::Value& command : release_array(config_.doc, "commands")) {
        std::string name = release_text(command, "name");
        if (release_text(command, "type") != "image" || name != image)
            continue;
        std::string partition = release_text(command, "partition");
        if (!config_.flattened)
            continue;
        for (const PartitionNode& node : config_.flat_partitions) {
            if (node.name == partition) {
                vstart = node.vstart;
                found = true;
                break;
            }
        }
    }
    return found;
}

Json::Value& ConfigImageJob::flashes()
{
    // The return value is unused; the reference is taken from the document afterwards.
    release_array(config_.doc, "flashes");
    return config_.doc["flashes"];
}

std::vector<KeyFile> ConfigImageJob::keys() const
{
    std::vector<KeyFile> files;
    // Positions in "keys" match store key indexes, and keys with no stored file are skipped.
    const Json::Value& keys = release_array(release_member(config_.doc, "security"), "keys");
    for (Json::ArrayIndex i = 0; i < keys.size(); ++i)
        if (const StoredKey* key = config_.store.key(i))
            files.push_back({release_text(keys[i], "option"), key->fd.get(), key->path});
    return files;
}

CertSettings ConfigImageJob::cert_settings() const
{
    const Json::Value& doc = config_.doc;
    CertSettings settings;
    // An absent nvCounter gives "1"; nvCounter 7 gives "7".
    settings.counter = release_has(doc, "nvCounter") ? std::to_string(release_int_as<int>(doc, "nvCounter")) : "1";
    const Json::Value& security = release_member(doc, "security");
    settings.key_alg = release_text(security, "keyAlg");
    settings.hash_alg = release_text(security, "hashAlg");
    return settings;
}
