// The first signing stage of a generate or sign job.
#include "release/jobs/signing.h"

#include "release/config/json.h"
#include "release/images/images.h"

#include <cstdio>

// The loop stops at the first image command that fails, but the store's images are closed on both
// paths. Only the template images are processed here; nothing is generated.
bool release_generate_stage1(ReleaseConfig& config)
{
    printf("Processing all images needed ...\n");
    bool ok = true;
    Json::Value commands = release_array(config.doc, "commands");
    for (const Json::Value& command : commands) {
        if (release_text(command, "type") != "image")
            continue;
        if (!release_process_template_images(release_text(command, "name"), config, 1)) {
            ok = false;
            break;
        }
    }
    if (ok)
        printf("Done.\n");
    config.store.close_images();
    if (ok)
        printf("Generate stage1 files successfully!\n");
    return ok;
}
