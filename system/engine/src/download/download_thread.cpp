#include "download/download_thread.h"

#include "core/log_capture.h"
#include "download/executor.h"
#include "download/session.h"
#include "fastboot/util.h"

#include <ovrix_texts.h>

#include <cstdio>

namespace {

int run_guarded(const LinkRun& run)
{
    try {
        return download_run_commands(run);
    } catch (const std::exception& e) {
        fprintf(stderr, "error: %s\n", e.what());
        fastboot_set_error("%s", e.what());
    } catch (...) {
        fastboot_set_error("download run ended by an unknown error");
    }
    return 1;
}

}  // namespace

LinkRunOutcome download_thread_main(const LinkRun& run)
{
    DeviceTagScope tag(run.connection_id);
    LinkRunOutcome outcome;
    outcome.failed = run_guarded(run) != 0;
    // A run that the stop took off-line says so, not what its last read made
    // of the link's end.
    if (outcome.failed && link_run_aborted(run) && download_session_stopping())
        outcome.reason = OVRIX_REASON_STOPPED;
    else
        outcome.reason = fastboot_error_copy();
    fastboot_error_free();
    return outcome;
}
