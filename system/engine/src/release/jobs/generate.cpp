// The work of a generate job and its generation driver.
#include "release/jobs/generate.h"

#include "release/images/images.h"
#include "release/jobs/signing.h"
#include "release/package/pack.h"
#include "release/package/package.h"
#include "release/plan/plan.h"

#include "core/files.h"

#include <ovrix_texts.h>

#include <sys/stat.h>

#include <cstdio>

namespace {

// A stage-1 job runs only the first signing stage and writes no package, even when stage2 is also
// set; otherwise the package is generated in stage 2 or, with neither flag, outside any signing
// stage.
bool run_stage(ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    config.stage_dir = args.stage_dir;
    if (args.stage1) {
        config.stage = RELEASE_STAGE_1;
        return release_generate_stage1(config);
    }
    config.stage = args.stage2 ? RELEASE_STAGE_2 : RELEASE_STAGE_NONE;
    return release_generate_package(config, args);
}

// Two names are one file when their absolute paths match, which holds even for files that do not
// exist yet, or when both exist and share device and inode, as through links; a failed stat counts
// as different.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa;
    struct stat sb;
    if (absolute_path(a) == absolute_path(b))
        return true;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The job's pack, checked by a generation from it with the job's options.
bool write_pack(const ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    // The check captures config and args by reference, so it is only valid during the pack write
    // below.
    ReleasePackTarget target{args.release_pack, args.product, args.variant,
                             [&](const std::string& pack) { return release_pack_regenerates(pack, config, args); }};
    return release_write_release_pack(target, config);
}

}  // namespace

bool release_generate_package(ReleaseConfig& config, const ReleaseGenerateArgs& args)
{
    // Checked before any image work, so a clash fails without generating anything.
    if (!args.release_pack.empty() && same_file(args.release_pack, args.output)) {
        printf("error: the release pack \"%s\" and the output \"%s\" are one file.\n", args.release_pack.c_str(),
               args.output.c_str());
        return false;
    }
    bool ok = release_process_images(config) && release_generate_upgrade_commands(config) &&
              release_generate_download_commands(config) &&
              release_write_target_package(config, args.output, args.firmware_only);
    if (ok && !args.release_pack.empty())
        ok = write_pack(config, args);
    // Image descriptors are closed whether or not generation succeeded.
    config.store.close_images();
    if (ok)
        printf("Release package generated successfully!\n");
    return ok;
}

void release_generate_work(ReleaseGenerateArgs& args)
{
    ReleaseConfigSet set;
    if (!release_load_config(args.path, set)) {
        args.error = OVRIX_RELEASE_CONFIG_UNREADABLE;
        return;
    }
    // A non-empty imageBase replaces the configuration's image folder before the working
    // configuration is built from the set.
    if (!args.image_base.empty())
        set.image_dir = absolute_path(args.image_base);
    ReleaseConfig config(set);
    bool ok = release_prepare_config(args, config) && run_stage(config, args);
    // Keys are closed on both outcomes; a failure in preparation or in a stage leaves the generic
    // failure code, a failed load the unreadable code.
    config.store.close_keys();
    if (!ok)
        args.error = OVRIX_RELEASE_GENERATE_FAILED;
}
