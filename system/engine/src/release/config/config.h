// The working configuration of one generate or sign job.
#pragma once

#include "release/config/config_set.h"
#include "release/layout/partition.h"

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

// Signing stage of the job's tools: 0 normal, 1 first stage, 2 second stage.
enum ReleaseStage : int { RELEASE_STAGE_NONE = 0, RELEASE_STAGE_1 = 1, RELEASE_STAGE_2 = 2 };

struct ReleaseConfig {
    explicit ReleaseConfig(ReleaseConfigSet& config_set) : set(config_set) {}
    ~ReleaseConfig();  // closes every descriptor still held in `doc`
    ReleaseConfig(const ReleaseConfig&) = delete;
    ReleaseConfig& operator=(const ReleaseConfig&) = delete;

    // A copy of the template with the product's members: name, values,
    // security (keyAlg, hashAlg, keys with `param` = open descriptor and
    // `path`), secureBoot, nvCounter, firmwareGenerator, flashes (each with its
    // flash description as `flash`), fota, images, commands, fuse; later steps
    // add image `fd` and `size`, command `weight`, downloadJson.
    Json::Value doc;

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

// Closes the descriptors of the images (`fd`) and of the keys (`param`) and
// removes those members.
void release_close_image_descriptors(ReleaseConfig& config);
void release_close_key_descriptors(ReleaseConfig& config);

// The first image entry of that name, or null.
Json::Value* release_find_image(ReleaseConfig& config, const std::string& name);
const Json::Value* release_find_image(const ReleaseConfig& config, const std::string& name);
// The size of an opened or generated image entry (one with `fd`), else 0.
uint64_t release_image_size(const Json::Value& entry);
// The bytes the image puts into its partition: a sparse image's expanded
// size, any other image's size.
uint64_t release_image_content_size(const Json::Value& entry);
