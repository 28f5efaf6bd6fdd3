// The image kinds made with the key tools: public-key, fuse and FIP images.
// Each writer writes at the output descriptor and returns 0, or non-zero
// after its message (the image step then prints the image's failure).
#pragma once

#include "release/config/config.h"
#include "release/images/image_kind.h"

#include <json/json.h>

// The public key of the configured key "--<name>" as DER, or with `digest`
// its SHA-256 (from the key file's private key at stage 0, its public key at
// stages 1 and 2).
int write_pkey_image(const Json::Value& pkey, ReleaseConfig& config, bool digest, int fd, int depth);

// `bankNum` banks of `bankSize` bits with the bits of `fuseBits` set, and the
// root-of-trust key's digest at the start of bank 2.
int write_fuse_image(const Json::Value& fuse, ReleaseConfig& config, int fd, int depth);

// A Firmware Image Package of the members and the certificates of their chain
// of trust. At stage 1 only the certificate requests are written (the output
// stays empty). The result of the last tool run, or -1 when a member cannot
// be generated.
int write_fip_image(const Json::Value& fip, ReleaseConfig& config, int fd, int depth);

