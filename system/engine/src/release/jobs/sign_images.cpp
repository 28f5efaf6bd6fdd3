// The images of a sign job, and the signature FIP written to its output.
#include "release/jobs/signing.h"

#include "release/images/image_io.h"
#include "release/images/images.h"
#include "release/config/json.h"
#include "release/package/output_file.h"
#include "release/config/size.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The whole image at `path`, or nothing new there: written aside, then renamed.
bool write_output(int image, const std::string& path)
{
    ReleaseOutputFile output(path, 0666);  // as the output itself would get
    if (!output.create()) {
        printf("error: create file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (release_copy_image(image, 0, RELEASE_ALL_ONES, output.fd()) && output.commit())
        return true;
    printf("error: write file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
    return false;
}

}  // namespace

int release_sign_images(ReleaseConfig& config, const std::string& output)
{
    printf("Processing all images needed ...\n");
    Json::Value commands = release_array(config.doc, "commands");
    for (const Json::Value& command : commands) {
        if (release_text(command, "type") != "image")
            continue;
        if (release_generate_image(release_text(command, "name"), config, 1) < 0)
            return -1;
    }
    printf("Done.\n");
    int result = 0;
    for (Json::Value& entry : config.doc["images"]) {
        if (!release_has(entry, "fd") || release_text(entry, "format") != "fip")
            continue;
        int fd = static_cast<int>(release_int(entry, "fd"));
        if (!write_output(fd, output))
            result = -1;
        close(fd);
        entry.removeMember("fd");
    }
    if (result == 0)
        printf("Sign image successfully!\n");
    return result;
}
