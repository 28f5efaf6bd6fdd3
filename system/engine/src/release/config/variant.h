// Variants, custom file overrides, flasher splitting and the image list of a
// product and variant.
#pragma once

#include "release/config/config.h"

#include <json/json.h>

#include <string>

// Merges a variant's members into the working configuration. False after the
// message of a missing flash or layout file, or of a file name that is not
// allowed.
bool release_merge_variant(ReleaseConfig& config, const Json::Value& variant);
// Applies the host's file overrides {"image[.member...]": "path"}. Never fails.
void release_apply_custom_paths(ReleaseConfig& config, const Json::Value& custom);
// Splits the image `name` into name_<old> (appended) and name_<new> (in its place).
void release_select_flasher(Json::Value& images, const std::string& name, const std::string& old_version,
                            const std::string& new_version);
// The sorted names of the template's input images for that product and variant.
bool release_collect_variant_images(const ReleaseConfigSet& set, const std::string& product,
                                    const std::string& variant, Json::Value& out);
