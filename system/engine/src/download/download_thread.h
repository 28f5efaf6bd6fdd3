// The per-device download thread.
#pragma once

#include "link/link_run.h"

// Download thread: runs the download plan over the run's channel and says
// how it ended (the reason is the thread's fastboot error).
LinkRunOutcome download_thread_main(const LinkRun& run);
