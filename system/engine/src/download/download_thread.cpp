#include "download/download_thread.h"

#include "core/log_capture.h"
#include "download/executor.h"
#include "download/transport_open.h"
#include "fastboot/util.h"
#include "link/link_session.h"

#include <cstdio>

namespace {

constexpr uint32_t NETIF_MAX_WRITE = 0x100000;

int run_session(LinkSession& session)
{
    std::string connection = connection_string(session);
    if (session.kind == LINK_NETIF && session.max_write_size > NETIF_MAX_WRITE)
        session.max_write_size = NETIF_MAX_WRITE;
    try {
        return download_run_commands(connection, session.connection_id, session.order, session.local_port);
    } catch (const std::exception& e) {
        fprintf(stderr, "error: %s\n", e.what());
        fastboot_set_error("%s", e.what());
    } catch (...) {
        fastboot_set_error("download run ended by an unknown error");
    }
    return 1;
}

}  // namespace

void download_thread_main(void* arg)
{
    auto* session = static_cast<LinkSession*>(arg);
    DeviceTagScope tag(session->connection_id);
    session->aborted = false;
    int result = run_session(*session);
    session->failed = result;
    session->error_text = fastboot_error_copy();
    fastboot_error_free();
    uv_async_send(&session->done_wakeup);
}
