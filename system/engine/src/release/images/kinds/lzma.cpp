// LZMA images: a member image compressed by the LZMA file tool.
#include "release/images/image_kind.h"
#include "release/images/images.h"
#include "release/config/json.h"

#include "lzma/lzma.h"

#include <unistd.h>

#include <cstdio>
#include <string>

int release_lzma_compress_fd(int in, int out)
{
    if (lseek(in, 0, SEEK_SET) != 0)
        return 1;
    std::string words[] = {"lzma", "e", std::to_string(in), std::to_string(out)};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    return lzma_main(4, argv);
}

bool release_write_lzma_image(const ReleaseImageJob& job)
{
    std::string member = release_text(release_object(job.entry, "lzma"), "image");
    int in = release_generate_image(member, job.config, job.depth + 1);
    if (in < 0)
        return false;
    if (release_lzma_compress_fd(in, job.fd) == 0)
        return true;
    printf("%serror: the LZMA tool could not compress image \"%s\".\n", release_indent(job.depth).c_str(),
           member.c_str());
    return false;
}
