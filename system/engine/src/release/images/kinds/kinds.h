// The writers of the image kinds, one file each, and their parts of the
// first signing stage; kind_table.cpp puts them in the table.
#pragma once

#include "release/images/kinds/image_kind.h"

#include <json/json.h>

bool write_aggr_image(ImageJob& job);
bool write_btcb_image(ImageJob& job);
bool write_finf_image(ImageJob& job);
bool write_fip_image(ImageJob& job);
bool write_fuse_image(ImageJob& job);
bool write_lzma_image(ImageJob& job);
bool write_aptb_image(ImageJob& job);
bool write_bptb_image(ImageJob& job);
bool write_pkey_image(ImageJob& job);
bool write_rd_image(ImageJob& job);
bool write_ubi_image(ImageJob& job);
bool write_zipfs_image(ImageJob& job);

bool fip_stage1(TemplateWalk& walk, const Json::Value& entry, int depth);
bool ubi_stage1(TemplateWalk& walk, const Json::Value& entry, int depth);

// The public key of the job's key "--<name of pkey>" as DER, or with `digest`
// its SHA-256, written at `out` (from the key file's private key at stage 0,
// its public key at stages 1 and 2). False after its message.
bool write_public_key(const Json::Value& pkey, const ImageJob& job, bool digest, int out);
