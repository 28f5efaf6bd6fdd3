// Aggregate images: the member images back to back, no gap, no alignment.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"
#include "release/files/image_io.h"

bool write_aggr_image(ImageJob& job)
{
    const Json::Value& members = release_array(job.entry(), "aggr");
    if (!job.make_members(members))
        return false;
    for (const Json::Value& member : members) {
        std::optional<ImageFile> image = job.image(release_text(member, "image"));
        if (!image || !release_copy_image(image->fd, 0, RELEASE_TO_END, job.out()))
            return false;
    }
    return true;
}
