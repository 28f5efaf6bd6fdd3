// Helpers of the release unit tests: configuration sets held in memory,
// working configurations prepared through the generate job's own steps, and
// compact rows of commands and partitions to compare with tables.
#pragma once

#include "release/config/config.h"
#include "release/jobs/jobs.h"

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// A set from {"products": [...], "templates": [...], "layouts": [...],
// "flashes": [...], "securities": [...]} (missing arrays stay empty).
std::unique_ptr<ReleaseConfigSet> memory_set(const Json::Value& documents);

// The small product of these tests: product "p" (template "t", layout "l",
// keyAlg "none", one NOR flash "nor0" of 16 MiB with 4 KiB blocks, variant
// "v"), a template with a flasher call, a partition table, two flashes and an
// erase, and a layout nor0 {boot 64KiB, system 0, data -1}.
Json::Value base_documents();

// The generate arguments for product "p", variant "v".
std::unique_ptr<ReleaseGenerateArgs> generate_args();

// A prepared working configuration, or null when preparing failed (the
// printed lines are in `output`).
struct Prepared {
    std::unique_ptr<ReleaseConfigSet> set;
    std::unique_ptr<ReleaseConfig> config;
    std::string output;
};
Prepared prepare(const Json::Value& documents, const ReleaseGenerateArgs& args);

// The bytes of the image stored for the first image entry of that name ("" when none is).
std::string stored_bytes(const ReleaseConfig& config, const std::string& image);

// Gives the first image entry of that name an image of `size` zero bytes, as
// if it had been opened.
void mark_opened(ReleaseConfig& config, const std::string& image, uint64_t size);

// Appends the image entry {"name": name, "image": file} holding `fd` and
// returns its position.
size_t add_image_entry(ReleaseConfig& config, const std::string& name, const std::string& file, UniqueFd fd);
// Appends a plan entry, its image the image entry at `image` when it has one.
void add_plan_entry(ReleaseConfig& config, const Json::Value& entry, std::optional<size_t> image = std::nullopt);

// "command/group/name/partition", with "@<version-bootrom>" when there is one.
std::vector<std::string> command_rows(const Json::Value& commands);

// "name format start size vstart depth" (hex numbers, "-" for no vstart) with " emmc" for areas.
std::vector<std::string> partition_rows(const std::vector<PartitionNode>& list);

// Runs `body` with stdout captured; returns what it printed.
void capture_begin();
std::string capture_end();

template <typename Body>
std::string captured(Body body)
{
    capture_begin();
    body();
    return capture_end();
}
