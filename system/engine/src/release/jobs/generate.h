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

// True when the job's options, run on the pack at `pack`, would open every
// image the pack stores with the bytes this job used, so that the pack
// generates the same package; false after a line saying which image would
// differ. The pack writer's check.
bool release_pack_regenerates(const std::string& pack, const ReleaseConfig& config, const ReleaseGenerateArgs& args);
