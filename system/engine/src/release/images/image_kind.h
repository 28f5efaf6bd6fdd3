// The writers of generated images (io "out"), one per format. Each writes
// the image into the new temporary file `fd` of the job and returns false
// after its message lines; the image step then prints
// "error: generate <format> image \"<name>\" failed." and closes the file.
#pragma once

#include "release/config/config.h"

#include <json/json.h>

#include <string>

struct ReleaseImageJob {
    const Json::Value& entry;  // a copy of the image entry, safe while other entries change
    ReleaseConfig& config;
    int fd;
    int depth;  // of the entry's own log lines; member images are made at depth + 1
};

bool release_write_finf_image(const ReleaseImageJob& job);
// Partition tables of the flat partition list: "BTPA" (fixed size, 32-bit
// fields) and "BTPB" (one 88-byte entry per partition, 64-bit fields).
bool release_write_aptb_image(const ReleaseImageJob& job);
bool release_write_bptb_image(const ReleaseImageJob& job);
bool release_write_ubi_image(const ReleaseImageJob& job);
bool release_write_lzma_image(const ReleaseImageJob& job);
bool release_write_rd_image(const ReleaseImageJob& job);
bool release_write_aggr_image(const ReleaseImageJob& job);
bool release_write_zipfs_image(const ReleaseImageJob& job);
bool release_write_btcb_image(const ReleaseImageJob& job);
bool release_write_pkey_image(const ReleaseImageJob& job);
bool release_write_fuse_image(const ReleaseImageJob& job);
// The one of "fip" first works out the member offsets of a certificate-only FIP.
bool release_write_fip_image(const ReleaseImageJob& job);

// The entry of each member named by `image` in the list (an array of
// objects), generated in order at depth + 1; false when one fails.
bool release_generate_members(const ReleaseImageJob& job, const Json::Value& members);
