// The images of a sign job, and the signature FIP written to its output.
#include "release/jobs/signing.h"

#include "release/config/json.h"
#include "release/config/size.h"
#include "release/files/image_io.h"
#include "release/images/images.h"
#include "release/package/output_file.h"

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
    if (release_copy_image(image, 0, RELEASE_TO_END, output.fd()) && output.commit())
        return true;
    printf("error: write file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
    return false;
}

}  // namespace

bool release_sign_images(ReleaseConfig& config, const std::string& output)
{
    printf("Processing all images needed ...\n");
    Json::Value commands = release_array(config.doc, "commands");
    for (const Json::Value& command : commands) {
        if (release_text(command, "type") != "image")
            continue;
        if (!release_generate_image(release_text(command, "name"), config, 1))
            return false;
    }
    printf("Done.\n");
    bool ok = true;
    const Json::Value& images = config.doc["images"];
    for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
        const StoredImage* image = config.store.find(i);
        if (!image || release_text(images[i], "format") != "fip")
            continue;
        if (!write_output(image->fd.get(), output))
            ok = false;
        config.store.drop(i);
    }
    if (ok)
        printf("Sign image successfully!\n");
    return ok;
}
