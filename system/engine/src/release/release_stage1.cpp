// The first signing stage of a generate or sign job.
#include "release/release_signing.h"

#include "release/release_images.h"
#include "release/release_json.h"

#include <cstdio>

// Walks one image for the first stage: a FIP is generated, a UBI image recurses into the images of
// its volumes one level deeper, and every other format is left alone here. For a command image
// "system" of format ubi with volumes "a" and "b", "system" is at depth 1 and "a" and "b" are at
// depth 2. The depth check comes after the lookup, so an unknown name is reported first.
int release_process_template_images(const std::string& name, ReleaseConfig& config, int depth)
{
    std::string indent = release_indent(depth);
    const Json::Value* entry = release_find_image(config, name);
    if (!entry) {
        printf("%sError: no image \"%s\" found im template\n", indent.c_str(), name.c_str());
        return -1;
    }
    std::string format = release_text(*entry, "format");
    if (depth > RELEASE_MAX_IMAGE_DEPTH) {
        printf("%serror: image \"%s\" is nested too deeply: does it contain itself?\n", indent.c_str(),
               name.c_str());
        return -1;
    }
    if (format == "fip")
        return release_generate_image(name, config, depth) < 0 ? -1 : 0;
    if (format != "ubi")
        return 0;
    printf("%sProcessing \"%s\" image \"%s\" with id \"%s\"\n", indent.c_str(), format.c_str(), name.c_str(),
           release_text(*entry, "image").c_str());
    Json::Value volumes = release_array(*entry, "ubi");
    for (const Json::Value& volume : volumes)
        if (release_process_template_images(release_text(volume, "image"), config, depth + 1) < 0)
            return -1;
    printf("%sDone.\n", indent.c_str());
    return 0;
}

int release_generate_stage1(ReleaseConfig& config)
{
    printf("Processing all images needed ...\n");
    int result = 0;
    Json::Value commands = release_array(config.doc, "commands");
    for (const Json::Value& command : commands) {
        if (release_text(command, "type") != "image")
            continue;
        // The first failure stops the loop.
        result = release_process_template_images(release_text(command, "name"), config, 1);
        if (result < 0)
            break;
    }
    if (result == 0)
        printf("Done.\n");
    // Descriptors are closed on success and on failure alike.
    release_close_image_descriptors(config);
    if (result == 0)
        printf("Generate stage1 files successfully!\n");
    return result;
}
