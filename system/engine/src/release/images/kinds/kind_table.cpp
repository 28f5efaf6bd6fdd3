// The table of image kinds.
#include "release/images/kinds/image_kind.h"

#include "release/images/kinds/kinds.h"

namespace {

// release_image_kind searches this table linearly and returns the first entry of a matching
// format; only ubi and fip have a first-signing-stage part.
constexpr ImageKind IMAGE_KINDS[] = {
    {"finf", write_finf_image, nullptr},   {"aptb", write_aptb_image, nullptr},
    {"bptb", write_bptb_image, nullptr},   {"ubi", write_ubi_image, ubi_stage1},
    {"lzma", write_lzma_image, nullptr},   {"rd", write_rd_image, nullptr},
    {"aggr", write_aggr_image, nullptr},   {"zipfs", write_zipfs_image, nullptr},
    {"btcb", write_btcb_image, nullptr},   {"pkey", write_pkey_image, nullptr},
    {"fuse", write_fuse_image, nullptr},   {"fip", write_fip_image, fip_stage1},
};

}  // namespace

// The comparison is exact and case-sensitive; an unknown format gives null.
const ImageKind* release_image_kind(const std::string& format)
{
    for (const ImageKind& kind : IMAGE_KINDS)
        if (format == kind.format)
            return &kind;
    return nullptr;
}
