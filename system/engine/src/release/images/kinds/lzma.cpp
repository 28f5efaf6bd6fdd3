// LZMA images: a member image compressed by the LZMA file tool.
#include "release/images/kinds/lzma_kind.h"

#include "release/config/json.h"
#include "release/images/kinds/kinds.h"

#include "lzma/lzma_tool.h"

#include <unistd.h>

#include <string>

bool release_lzma_compress(int in, int out)
{
    // The member image is rewound before the tool reads it; a failed seek returns false without
    // running the tool.
    if (lseek(in, 0, SEEK_SET) != 0)
        return false;
    std::string words[] = {"lzma", "e", std::to_string(in), std::to_string(out)};
    // `words` owns the strings, so argv stays valid for the whole call; both descriptors are
    // passed as decimal text.
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    return lzma_main(4, argv) == 0;
}

bool write_lzma_image(ImageJob& job)
{
    std::string member = release_text(release_object(job.entry(), "lzma"), "image");
    // make prints its own lines on failure; the message below covers only a missing image or a
    // failed tool.
    if (!job.make(member))
        return false;
    std::optional<ImageFile> image = job.image(member);
    if (image && release_lzma_compress(image->fd, job.out()))
        return true;
    job.print(0, "error: the LZMA tool could not compress image \"%s\".\n", member.c_str());
    return false;
}
