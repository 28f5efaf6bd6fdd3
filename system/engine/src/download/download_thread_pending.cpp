// Placeholder until downloads are built: every run fails at once.
#include "download/download_thread.h"

#include "link/link_session.h"

void download_thread_main(void* arg)
{
    auto* session = static_cast<LinkSession*>(arg);
    session->failed = 1;
    session->error_text = "downloads are not available yet";
    uv_async_send(&session->done_wakeup);
}
