// A session's download run: the download thread's start and end, and the
// outcome that becomes the device's status.
#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_session.h"
#include "link/netstack.h"

#include <ovrix_texts.h>

namespace {

// While the download of a LINK_NETIF device runs, the stack knows its MAC.
void know_neighbour(LinkSession* session, bool known)
{
    if (session->kind != LINK_NETIF)
        return;
    if (known)
        netstack_add_neighbour(session->device_mac);
    else
        netstack_remove_neighbour(session->device_mac);
}

void download_done(uv_async_t* wakeup)
{
    auto* session = static_cast<LinkSession*>(wakeup->data);
    if (!session->download_running)
        return;
    const LinkHooks& hooks = link_hooks();
    int id = session->connection_id;
    if (session->stage != STAGE_RUNNING)
        link_log(id, "error: stage is not STAGE_RUNNING!!!\n");
    link_run_join(session);
    if (session->closed) {
        link_session_destroy(session);
        link_trim_if_idle();
        return;
    }
    smux_end_data_phase(session);
    link_clear_receive_queue(session);
    session->last_activity_ms = link_now();
    if (session->aborted) {
        session->stage = STAGE_FAILED;
        hooks.disconnect(id);
        hooks.set_status(id, OVRIX_STATUS_FAILED + session->error_text);
        session->aborted = false;
    } else if (session->failed) {
        session->stage = STAGE_FAILED;
        hooks.set_status(id, OVRIX_STATUS_FAILED + session->error_text);
    } else {
        session->stage = STAGE_SUCCEEDED;
        hooks.set_status(id, OVRIX_STATUS_SUCCEEDED);
    }
}

}  // namespace

void link_run_init(LinkSession* session, const LinkOpenParams& params)
{
    session->is_usb = params.is_usb;
    session->high_speed = params.high_speed;
    session->order = params.order;
    session->max_write_size = params.high_speed ? LINK_WRITE_SIZE_HIGH_SPEED : LINK_WRITE_SIZE_FULL_SPEED;
    session->local_port = static_cast<uint16_t>(params.order + 60000);
    uv_async_init(link_loop(), &session->done_wakeup, download_done);
    session->done_wakeup.data = session;
}

void link_enter_running(LinkSession* session)
{
    const LinkHooks& hooks = link_hooks();
    hooks.clear_triggered(session->connection_id);
    session->stage = STAGE_RUNNING;
    session->silence_reported = false;
    session->netif_waiting = false;
    session->failed = 0;
    session->error_text.clear();
    session->writer = hooks.writer ? hooks.writer(session->connection_id) : nullptr;
    know_neighbour(session, true);
    if (uv_thread_create(&session->download_thread, hooks.download_main, session) != 0) {
        know_neighbour(session, false);
        session->stage = STAGE_FAILED;
        session->writer.reset();
        hooks.set_status(session->connection_id,
                         OVRIX_STATUS_FAILED "cannot start the download thread");
        return;
    }
    session->download_running = true;
    hooks.set_status(session->connection_id, OVRIX_STATUS_RUNNING);
}

void link_run_join(LinkSession* session)
{
    uv_thread_join(&session->download_thread);
    session->download_running = false;
    know_neighbour(session, false);
    link_run_drop_buffers(session);
}

void link_run_drop_buffers(LinkSession* session)
{
    session->writer.reset();
    smux_send_reset(session);
    session->netif_block = {};
    session->netif_block_used = 0;
}
