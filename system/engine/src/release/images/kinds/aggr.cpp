// Aggregate images: the member images back to back, no gap, no alignment.
#include "release/images/image_io.h"
#include "release/images/image_kind.h"
#include "release/config/json.h"
#include "release/config/size.h"

bool release_write_aggr_image(const ReleaseImageJob& job)
{
    const Json::Value& members = release_array(job.entry, "aggr");
    if (!release_generate_members(job, members))
        return false;
    for (const Json::Value& member : members) {
        const Json::Value* entry = release_find_image(job.config, release_text(member, "image"));
        if (!entry || !release_copy_image(static_cast<int>(release_int(*entry, "fd")), 0, RELEASE_ALL_ONES, job.fd))
            return false;
    }
    return true;
}
