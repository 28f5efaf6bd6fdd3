// The first signing stage of a generate or sign job.
#include "release/jobs/signing.h"

#include "release/images/images.h"
#include "release/config/json.h"

#include <cstdio>

int release_generate_stage1(ReleaseConfig& config)
{
    printf("Processing all images needed ...\n");
    int result = 0;
    Json::Value commands = release_array(config.doc, "commands");
    for (const Json::Value& command : commands) {
        if (release_text(command, "type") != "image")
            continue;
        if (!release_process_template_images(release_text(command, "name"), config, 1)) {
            result = -1;
            break;
        }
    }
    if (result == 0)
        printf("Done.\n");
    release_close_image_descriptors(config);
    if (result == 0)
        printf("Generate stage1 files successfully!\n");
    return result;
}
