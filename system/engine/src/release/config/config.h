// The working configuration of one generate or sign job.
#pragma once

#include "release/config/config_set.h"
#include "release/config/image_store.h"
#include "release/config/partition_node.h"
#include "release/config/stage.h"

#include <json/json.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ReleaseConfig {
    explicit ReleaseConfig(ReleaseConfigSet& config_set) : set(config_set) {}
    ReleaseConfig(const ReleaseConfig&) = delete;
    ReleaseConfig& operator=(const ReleaseConfig&) = delete;

    // A copy of the template with the product's members: name, values,
    // security (keyAlg, hashAlg, keys), secureBoot, nvCounter,
    // firmwareGenerator, flashes (each with its flash description as
    // `flash`), fota, images, commands, fuse; later steps add command
    // `weight` and downloadJson.
    Json::Value doc;
    // The images and key files opened for `doc`; closed with the configuration.
    ImageStore store;
    // Each downloadJson entry's image: the position of its image entry.
    std::vector<std::optional<size_t>> plan_images;

    bool has_layout = false;
    PartitionNode partitions;                    // the layout tree
    std::vector<PartitionNode> flat_partitions;  // after release_layout_partitions
    bool flattened = false;

    ReleaseConfigSet& set;
    ReleaseStage stage = RELEASE_STAGE_NONE;
    std::string stage_dir;
    std::string bootloader_partition;  // set by the image step
    std::vector<std::string> images_in_progress;  // the chain of images being generated
    // Input image entry name -> the name a release pack stores it under, the
    // name a generation from the pack opens (set when the image is opened).
    std::map<std::string, std::string> pack_names;
};

// The position of the first image entry of that name.
std::optional<size_t> release_image_index(const ReleaseConfig& config, const std::string& name);
// The first image entry of that name, or null.
const Json::Value* release_find_image(const ReleaseConfig& config, const std::string& name);
// The image of the first entry of that name, once opened or generated; null before.
const StoredImage* release_stored_image(const ReleaseConfig& config, const std::string& name);
// Its size, 0 before it is opened or generated.
uint64_t release_image_size(const ReleaseConfig& config, const std::string& name);
// The bytes the image puts into its partition: a sparse image's expanded
// size, any other image's size.
uint64_t release_image_content_size(const ReleaseConfig& config, const std::string& name);
// The image of a downloadJson entry, or null.
const StoredImage* release_plan_image(const ReleaseConfig& config, size_t entry);
