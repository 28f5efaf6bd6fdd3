// The update-package signing job.
#include "release/release_jobs.h"

#include "release/release_config_set.h"

#include <cstdio>

// Loads the configuration only so that unreadable config files get their own error text; the job
// then always fails.
void release_sign_work(ReleaseSignArgs& args)
{
    ReleaseConfigSet set;
    if (!release_load_config(args.path, set)) {
        args.error = "can't read config files";
        return;
    }
    printf("error: signing update packages is not available yet.\n");
    args.error = "sign image failed";
}
