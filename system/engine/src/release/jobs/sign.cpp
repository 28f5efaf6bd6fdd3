// The update-package signing job: the package as the UPDATER member of a FIP
// whose certificate is made with the product's keys.
#include "release/jobs/jobs.h"

#include "release/config/choice.h"
#include "release/config/config_set.h"
#include "release/config/json.h"
#include "release/config/keys.h"
#include "release/config/variant.h"
#include "release/images/images.h"
#include "release/jobs/generate.h"
#include "release/jobs/signing.h"

#include "core/files.h"

#include <ovrix_texts.h>

#include <cstdio>

namespace {

// The working configuration's command and images: the signature FIP with the
// package as its one member.
constexpr const char* SIGN_TEMPLATE = R"({
  "commands": [{"command": "call", "name": "update_sig", "type": "image"}],
  "images": [
    {"name": "update_sig", "image": "update.pkg.sig", "io": "out", "format": "fip",
     "fip": {"images": [{"id": "UPDATER_IMAGE_ID", "image": "update_pkg"}], "callBoot2": false, "certOnly": false}},
    {"name": "update_pkg", "image": "update.pkg", "io": "in", "format": "raw"}
  ]
})";

// The document is built from the product alone, with no template: name, algorithms, nvCounter, the
// fixed command and images, and the keys of a security file matching keyAlg. The variant's
// nvCounter then applies on top.
bool build_config(const ReleaseSignArgs& args, ReleaseConfig& config)
{
    const Json::Value* product = release_find_product(config.set, args.product);
    if (!product)
        return false;
    Json::Value& doc = config.doc;
    doc["name"] = release_text(*product, "name");
    doc["security"]["keyAlg"] = release_text(*product, "keyAlg");
    doc["security"]["hashAlg"] = release_text(*product, "hashAlg");
    if (release_has(*product, "nvCounter"))
        doc["nvCounter"] = release_int_as<int>(*product, "nvCounter");
    const Json::Value* security =
        release_find_named(config.set.securities, "keyAlg", release_text(*product, "keyAlg"), "security file");
    // Having no matching security file is not an error here. Only the keys check below can reject
    // the job.
    if (security && !release_open_keys(config, release_member(*security, "keys"), release_security_source(*security)))
        return false;
    Json::Value parts;
    release_parse_json(SIGN_TEMPLATE, parts);
    doc["commands"] = parts["commands"];
    doc["images"] = parts["images"];
    const Json::Value* variant = release_find_variant(*product, args.variant);
    if (!variant)
        return release_variant_missing(*product, args.variant);
    // The variant's nvCounter replaces the product's, so product 3 and variant 5 give 5.
    if (release_has(*variant, "nvCounter"))
        doc["nvCounter"] = release_int_as<int>(*variant, "nvCounter");
    if (release_member(doc["security"], "keys").isNull()) {
        printf("error: security keys not defined.\n");
        return false;
    }
    // The input path is bound to the "update_pkg" entry, the raw input the FIP holds as its
    // UPDATER member.
    Json::Value custom;
    custom["update_pkg"] = args.input;
    release_apply_custom_paths(config, custom);
    return true;
}

bool sign(const ReleaseSignArgs& args, ReleaseConfig& config)
{
    if (!build_config(args, config))
        return false;
    config.stage_dir = args.stage_dir;
    // stage1 wins when both stage flags are set, and it writes no output file. Otherwise the
    // images are signed into args.output, with the stage marked 2 or none.
    if (args.stage1) {
        config.stage = RELEASE_STAGE_1;
        return release_generate_stage1(config);
    }
    config.stage = args.stage2 ? RELEASE_STAGE_2 : RELEASE_STAGE_NONE;
    return release_sign_images(config, args.output);
}

}  // namespace

void release_sign_work(ReleaseSignArgs& args)
{
    ReleaseConfigSet set;
    if (!release_load_config(args.path, set)) {
        args.error = OVRIX_RELEASE_CONFIG_UNREADABLE;
        return;
    }
    // Images are looked for beside the configuration folder: a config_dir of /a/cfg gives the
    // absolute form of /a/cfg/../images.
    set.image_dir = absolute_path(set.config_dir + "/../images");
    ReleaseConfig config(set);
    if (!sign(args, config))
        args.error = OVRIX_RELEASE_SIGN_FAILED;
}
