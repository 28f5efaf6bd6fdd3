// The generation job: the working configuration of a product and variant, its
// command rewrites, and the generation driver.
#pragma once

#include "release/config/config.h"
#include "release/jobs/jobs.h"

#include <json/json.h>

#include <string>

// Steps before generation: product, template and variant resolution, keys,
// flashes, layout, variant merge, checks, disabled partitions and commands,
// custom paths, then the command rewrites. False after its message line.
bool release_prepare_config(const ReleaseGenerateArgs& args, ReleaseConfig& config);

// The command rewrites: secure boot, then fuse-only or upload-only/erase-all.
bool release_rewrite_commands(ReleaseConfig& config, const ReleaseGenerateArgs& args);

// Images, download plan, package (`output`) and, when the job names one, release
// pack (`releasePack`, never the output's file) of a prepared configuration.
bool release_generate_package(ReleaseConfig& config, const ReleaseGenerateArgs& args);

// The first element of `list` whose member `name` (as text) equals `value`.
const Json::Value* release_find_named(const Json::Value& list, const char* member, const std::string& value);
// {name, port, gpio, clk, flash: the flash file named by the entry's `flash`}; false
// after "error: flash config \"%s\" not found\n".
bool release_flash_entry(const ReleaseConfigSet& set, const Json::Value& entry, Json::Value& out);
