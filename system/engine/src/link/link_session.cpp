// Link sessions: open, close, abort, the link timer and the download's end.
#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_session.h"
#include "link/link_staging.h"
#include "link/netstack.h"

#include <ovrix_texts.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const char LINK_SYNC_TOKEN[4] = {'U', 'U', 'U', 'U'};
const char SMUX_SYNC_TOKEN[4] = {'U', 'O', 'V', 'X'};
const uint8_t LINK_AT_PROBE[] = {'A', 'T', '\r', '\n'};
const uint8_t LINK_PROD_PROBE[] = {'U', '~', 'P', 'R', 'O', 'D', '~'};
const uint8_t FAIL_NO_RESPONSE[] = "FAILno response";

std::mutex session_list_lock;
std::vector<LinkSession*> session_list;

LinkSession* find_locked(int connection_id)
{
    for (LinkSession* session : session_list) {
        if (session->connection_id == connection_id)
            return session;
    }
    return nullptr;
}

void session_handle_closed(uv_handle_t* handle)
{
    auto* session = static_cast<LinkSession*>(handle->data);
    if (--session->pending_closes > 0)
        return;
    delete session;
}

// The download's buffers (thread joined).
void drop_download_buffers(LinkSession* session)
{
    session->writer.reset();
    smux_send_reset(session);
    session->netif_block = {};
    session->netif_block_used = 0;
}

void destroy_session(LinkSession* session)
{
    drop_download_buffers(session);
    uv_timer_stop(&session->link_timer);
    session->pending_closes = 2;
    uv_close(reinterpret_cast<uv_handle_t*>(&session->done_wakeup), session_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&session->link_timer), session_handle_closed);
}

bool silent_since(const LinkSession* session, uint64_t since, uint64_t now, int& silence)
{
    int timeout = session->link_timeout;
    if (timeout == 0 || now < since)
        return false;
    silence = static_cast<int>(std::min<uint64_t>(now - since, INT32_MAX));
    return silence > timeout;
}

bool link_silent(const LinkSession* session, uint64_t now, int& silence)
{
    return silent_since(session, session->last_activity_ms, now, silence);
}

void send_handshake(LinkSession* session)
{
    if (session->kind == LINK_SMUX) {
        const uint8_t offer[2] = {SMUX_HOST_FRAME_PAYLOAD >> 8, SMUX_HOST_FRAME_PAYLOAD & 0xFF};
        link_send_frame(session, offer, sizeof offer, 1);
    } else {
        link_send_frame(session, session->own_mac, sizeof session->own_mac, 2);
    }
}

void timer_sync(LinkSession* session, uint64_t now)
{
    if (session->probe_kind == PROBE_AT) {
        link_send_bytes(session, LINK_AT_PROBE, sizeof LINK_AT_PROBE);
        return;
    }
    if (session->probe_kind == PROBE_PROD) {
        link_send_bytes(session, LINK_PROD_PROBE, sizeof LINK_PROD_PROBE);
        return;
    }
    int silence = 0;
    if (link_silent(session, now, silence))
        session->kind = LINK_NETIF;
    link_send_token(session, session->kind == LINK_SMUX ? SMUX_SYNC_TOKEN : LINK_SYNC_TOKEN);
}

void timer_handshake(LinkSession* session, uint64_t now)
{
    int silence = 0;
    if (!link_silent(session, now, silence)) {
        send_handshake(session);
        return;
    }
    link_log_lost(session, silence);
    session->stage = STAGE_SYNC;
    session->kind = LINK_NETIF;
    link_set_timer_repeat(session, LINK_TIMER_MS);
}

void timer_running(LinkSession* session, uint64_t now)
{
    int silence = 0;
    if (session->kind == LINK_SMUX) {
        bool silent = link_reader_silent(session, now, silence);
        if (silent)
            link_log_lost(session, silence);
        if (session->aborted || silent)
            smux_fail_no_response(session);
        return;
    }
    if (session->aborted) {
        netif_fail_no_response(session);
    } else if (!session->silence_reported &&
               (netif_silent(session, now, silence) || link_reader_silent(session, now, silence))) {
        session->silence_reported = true;
        link_log_lost(session, silence);
        netif_fail_no_response(session);
        link_wake_writer(session);
    }
}

void timer_finished(LinkSession* session, uint64_t now)
{
    int silence = 0;
    if (session->is_usb || session->restart_requested || !link_silent(session, now, silence))
        return;
    link_log_lost(session, silence);
    session->restart_requested = true;
    link_hooks().emulate_restart(session->connection_id);
}

void link_timer_cb(uv_timer_t* timer)
{
    auto* session = static_cast<LinkSession*>(timer->data);
    uint64_t now = link_now();
    switch (session->stage) {
    case STAGE_SYNC:
        timer_sync(session, now);
        break;
    case STAGE_HANDSHAKE:
        timer_handshake(session, now);
        break;
    case STAGE_RUNNING:
        timer_running(session, now);
        break;
    case STAGE_FAILED:
    case STAGE_SUCCEEDED:
        timer_finished(session, now);
        break;
    }
}

void clear_receive_queue(LinkSession* session)
{
    std::lock_guard lock(session->lock);
    session->receive_queue.clear();
    session->queued_bytes = 0;
    session->leftover = {};
    session->leftover_offset = 0;
}

// Once the last link has closed and no download runs, what the batch held
// goes back to the system.
void trim_if_idle()
{
    {
        std::lock_guard guard(session_list_lock);
        if (!session_list.empty())
            return;
    }
    link_staging_trim();
}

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

void join_download(LinkSession* session)
{
    uv_thread_join(&session->download_thread);
    session->download_running = false;
    know_neighbour(session, false);
    drop_download_buffers(session);
}

void link_download_done(uv_async_t* wakeup)
{
    auto* session = static_cast<LinkSession*>(wakeup->data);
    if (!session->download_running)
        return;
    const LinkHooks& hooks = link_hooks();
    int id = session->connection_id;
    if (session->stage != STAGE_RUNNING)
        link_log(id, "error: stage is not STAGE_RUNNING!!!\n");
    join_download(session);
    if (session->closed) {
        destroy_session(session);
        trim_if_idle();
        return;
    }
    smux_end_data_phase(session);
    clear_receive_queue(session);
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

LinkSession* create_session(int connection_id, const LinkOpenParams& params, uint64_t now)
{
    auto* session = new LinkSession;
    session->connection_id = connection_id;
    session->is_usb = params.is_usb;
    session->enable_once = params.enable_once;
    session->high_speed = params.high_speed;
    session->order = params.order;
    session->probe_kind = params.probe_kind;
    session->max_write_size =
        params.high_speed ? LINK_WRITE_SIZE_HIGH_SPEED : LINK_WRITE_SIZE_FULL_SPEED;
    session->local_port = static_cast<uint16_t>(params.order + 60000);
    session->link_timeout = params.is_usb ? LINK_TIMEOUT_USB_MS : LINK_TIMEOUT_UART_MS;
    session->last_activity_ms = now;
    session->ready_deadline_ms = now + LINK_READY_DELAY_MS;
    netstack_get_mac(session->own_mac);
    smux_decoder_reset(session->decoder);

    uv_async_init(link_loop(), &session->done_wakeup, link_download_done);
    session->done_wakeup.data = session;
    uv_timer_init(link_loop(), &session->link_timer);
    session->link_timer.data = session;
    uv_timer_start(&session->link_timer, link_timer_cb, 0, LINK_TIMER_MS);
    return session;
}

}  // namespace

bool link_open(int connection_id, const LinkOpenParams& params)
{
    std::lock_guard guard(session_list_lock);
    if (find_locked(connection_id)) {
        link_log(connection_id, "error: device with connectionId <%ld> already onlined\n",
                 static_cast<long>(connection_id));
        return false;
    }
    session_list.push_back(create_session(connection_id, params, link_now()));
    return true;
}

bool link_close(int connection_id)
{
    LinkSession* session;
    bool last;
    {
        std::lock_guard guard(session_list_lock);
        session = find_locked(connection_id);
        if (!session)
            return false;
        session_list.erase(std::find(session_list.begin(), session_list.end(), session));
        last = session_list.empty();
    }
    session->closed = true;
    if (session->download_running) {
        // The download thread still uses the session: end its reads and
        // writes, and free the session once it has been joined.
        session->aborted = true;
        uv_timer_stop(&session->link_timer);
        smux_fail_no_response(session);
    } else {
        destroy_session(session);
        if (last)
            trim_if_idle();
    }
    return last;
}

void link_abort(int connection_id)
{
    LinkSession* session = link_find(connection_id);
    if (!session)
        return;
    if (session->stage == STAGE_RUNNING && session->download_running) {
        session->aborted = true;
        link_wake_writer(session);
    } else
        link_hooks().disconnect(connection_id);
}

void link_clear_enable_once(int connection_id)
{
    if (LinkSession* session = link_find(connection_id))
        session->enable_once = false;
}

LinkSession* link_find(int connection_id)
{
    std::lock_guard guard(session_list_lock);
    return find_locked(connection_id);
}

size_t link_session_count()
{
    std::lock_guard guard(session_list_lock);
    return session_list.size();
}

int link_is_aborted(int connection_id)
{
    std::lock_guard guard(session_list_lock);
    LinkSession* session = find_locked(connection_id);
    return !session || session->aborted ? 1 : 0;
}

bool link_send_stopped(LinkSession* session)
{
    if (session->aborted || !link_layer_running())
        return true;
    std::lock_guard lock(session->lock);
    return !session->receive_queue.empty();
}

void link_writer_wait(LinkSession* session, bool waiting)
{
    std::lock_guard lock(session->lock);
    if (!waiting || !session->receive_queue.empty()) {
        session->reader_waiting = false;
    } else if (!session->reader_waiting) {
        session->reader_waiting = true;
        session->reader_waiting_since_ms = link_now();
    }
}

void link_wake_writer(LinkSession* session)
{
    if (session->writer)
        session->writer->wake();
    link_netif_wake();
}

void link_wake_all_writers()
{
    std::lock_guard guard(session_list_lock);
    for (LinkSession* session : session_list)
        link_wake_writer(session);
}

void link_set_timeout(int connection_id, int milliseconds)
{
    std::lock_guard guard(session_list_lock);
    if (LinkSession* session = find_locked(connection_id))
        session->link_timeout = milliseconds;
}

void link_sessions_destroy_all()
{
    std::vector<LinkSession*> sessions;
    {
        std::lock_guard guard(session_list_lock);
        sessions.swap(session_list);
    }
    for (LinkSession* session : sessions) {
        session->closed = true;
        if (session->download_running) {
            session->aborted = true;
            smux_fail_no_response(session);
            join_download(session);
        }
        destroy_session(session);
    }
}

// Silence of a LINK_NETIF download counts while a packet of the host waits
// for its answer, from the later of the device's last frame and that packet.
bool netif_silent(LinkSession* session, uint64_t now, int& silence)
{
    if (!session->netif_waiting)
        return false;
    uint64_t since = std::max(session->last_activity_ms, session->last_host_send_ms);
    return silent_since(session, since, now, silence);
}

std::vector<LinkSession*> link_sessions()
{
    std::lock_guard guard(session_list_lock);
    return session_list;
}

void link_set_timer_repeat(LinkSession* session, int milliseconds)
{
    uv_timer_start(&session->link_timer, link_timer_cb, static_cast<uint64_t>(milliseconds),
                   static_cast<uint64_t>(milliseconds));
}

void link_log_lost(LinkSession* session, int silence)
{
    if (session->stage != STAGE_SYNC)
        link_log(session->connection_id, "link lost! timeout = %dms\n", silence);
}

void link_queue_packet(LinkSession* session, bool more, const uint8_t* bytes, size_t length,
                       size_t excess)
{
    {
        std::lock_guard lock(session->lock);
        session->receive_queue.push_back(
            RxPacket{more, std::vector<uint8_t>(bytes, bytes + length), excess});
        session->queued_bytes += length;
    }
    session->receive_semaphore.post();
}

void smux_fail_no_response(LinkSession* session)
{
    // One is enough while the reader has not taken the last one.
    bool pending;
    {
        std::lock_guard lock(session->lock);
        pending = !session->receive_queue.empty();
    }
    if (!pending)
        link_queue_packet(session, false, FAIL_NO_RESPONSE, sizeof FAIL_NO_RESPONSE - 1);
    link_wake_writer(session);
}

bool link_reader_silent(LinkSession* session, uint64_t now, int& silence)
{
    bool waiting;
    uint64_t since;
    {
        std::lock_guard lock(session->lock);
        waiting = session->reader_waiting && session->receive_queue.empty();
        since = std::max(session->reader_waiting_since_ms, session->last_activity_ms);
    }
    return waiting && silent_since(session, since, now, silence);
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
