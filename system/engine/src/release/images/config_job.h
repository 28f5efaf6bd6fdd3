// The image step's ImageJob: one entry of a working configuration, its
// images in the configuration's store.
#pragma once

#include "release/config/config.h"
#include "release/images/kinds/image_kind.h"

// Holds only a reference, so the ReleaseConfig must outlive the job. Every answer reads it live,
// and make, flashes and laid_out can change it.
class ConfigImageJob final : public ImageJob {
public:
    ConfigImageJob(const Json::Value& entry, ReleaseConfig& config, int out, int depth)
        : ImageJob(entry, out, depth), config_(config)
    {
    }

    bool make(const std::string& name) override;
    std::optional<ImageFile> image(const std::string& name) const override;
    std::vector<PartitionNode> partitions() const override;
    // Null until the configuration is flattened; after that it points at the configuration's own
    // flat list, which callers may change.
    std::vector<PartitionNode>* laid_out() override;
    bool fit_images() override;
    bool flashed_vstart(const std::string& image, uint64_t& vstart) const override;
    Json::Value& flashes() override;
    std::string bootloader_partition() const override { return config_.bootloader_partition; }
    std::vector<KeyFile> keys() const override;
    ReleaseStage stage() const override { return config_.stage; }
    std::string stage_dir() const override { return config_.stage_dir; }
    CertSettings cert_settings() const override;
    const ReleaseConfigSet& release_root() const override { return config_.set; }

private:
    ReleaseConfig& config_;
};
