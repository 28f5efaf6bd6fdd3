// A release pack checked before it is given its name: the job's options run
// on the pack open every image it stores with the bytes the job used.
#include "release/jobs/generate.h"

#include "release/config/json.h"
#include "release/files/image_io.h"
#include "release/images/images.h"
#include "release/package/pack.h"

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
bool open_from_pack(ReleaseConfig& from_pack, const std::string& name, UniqueFd& fd)
{
    const Json::Value* entry = release_find_image(from_pack, name);
    return entry && release_text(*entry, "io") == "in" && release_open_input_image(*entry, from_pack, 1, fd);
}

}  // namespace

bool release_pack_regenerates(const std::string& pack, const ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    printf("Checking the release pack ...\n");
    ReleaseGenerateArgs again;
    options_on_pack(args, pack, again);
    ReleaseConfigSet set;
    set.archive_limit = config.set.archive_limit;
    ReleaseConfig from_pack(set);
    if (!release_load_config(pack, set) || !release_prepare_config(again, from_pack)) {
        printf("error: the release pack does not give product \"%s\" variant \"%s\" again.\n", args.product.c_str(),
               args.variant.c_str());
        return false;
    }
    const Json::Value& images = release_array(config.doc, "images");
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        const StoredImage* stored = config.store.find(i);
        if (!release_pack_stores(images[i], stored != nullptr))
            continue;
        std::string name = release_text(images[i], "name");
        UniqueFd fd;
        if (!open_from_pack(from_pack, name, fd) || !release_same_bytes(stored->fd.get(), fd.get())) {
            printf("error: a generation from the release pack would not take the bytes of image \"%s\" this "
                   "job took; the pack would not generate the same package.\n",
                   name.c_str());
            return false;
        }
    }
    printf("Done.\n");
    return true;
}
