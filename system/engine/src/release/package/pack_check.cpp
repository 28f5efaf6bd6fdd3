// A release pack checked before it is given its name: the job's options run
// on the pack open every image it stores with the bytes the job used.
#include "release/package/pack.h"

#include "release/jobs/generate.h"
#include "release/images/image_io.h"
#include "release/images/images.h"
#include "release/config/json.h"

#include "core/unique_fd.h"

#include <cstdio>

namespace {

// The job's options on the pack: no image folder of the host, no custom files.
void options_on_pack(const ReleaseGenerateArgs& args, const std::string& pack, ReleaseGenerateArgs& again)
{
    again.path = pack;
    again.product = args.product;
    again.variant = args.variant;
    again.erase_all = args.erase_all;
    again.erase_all_only = args.erase_all_only;
    again.fuse_only = args.fuse_only;
    again.upload_only = args.upload_only;
}

// The image of that name in the pack's configuration, opened.
UniqueFd open_from_pack(ReleaseConfig& from_pack, const std::string& name)
{
    const Json::Value* entry = release_find_image(from_pack, name);
    if (!entry || release_text(*entry, "io") != "in")
        return UniqueFd();
    return UniqueFd(release_open_input_image(*entry, from_pack, 1));
}

}  // namespace

bool release_pack_regenerates(const std::string& pack, const ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    printf("Checking the release pack ...\n");
    ReleaseGenerateArgs again;
    options_on_pack(args, pack, again);
    ReleaseConfigSet set;
    ReleaseConfig from_pack(set);
    if (!release_load_config(pack, set) || !release_prepare_config(again, from_pack)) {
        printf("error: the release pack does not give product \"%s\" variant \"%s\" again.\n", args.product.c_str(),
               args.variant.c_str());
        return false;
    }
    for (const Json::Value& image : release_array(config.doc, "images")) {
        if (!release_pack_stores(image))
            continue;
        std::string name = release_text(image, "name");
        UniqueFd fd = open_from_pack(from_pack, name);
        if (!fd.valid() || !release_same_bytes(static_cast<int>(release_int(image, "fd")), fd.get())) {
            printf("error: a generation from the release pack would not take the bytes of image \"%s\" this "
                   "job took; the pack would not generate the same package.\n",
                   name.c_str());
            return false;
        }
    }
    printf("Done.\n");
    return true;
}
