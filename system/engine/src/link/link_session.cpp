// Link sessions: the list, open, close and abort.
#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_session.h"
#include "link/link_staging.h"
#include "link/netstack.h"

#include <algorithm>
#include <vector>

namespace {

// Loop thread: only it opens, closes and walks the sessions.
std::vector<LinkSession*> session_list;
// Made and not yet freed: listed, or closed while their download thread ran.
size_t sessions_alive = 0;

void session_handle_closed(uv_handle_t* handle)
{
    auto* session = static_cast<LinkSession*>(handle->data);
    if (--session->pending_closes > 0)
        return;
    delete session;
    --sessions_alive;
}

LinkSession* create_session(LinkPort& port, const LinkOpenParams& params, uint64_t now)
{
    auto* session = new LinkSession;
    ++sessions_alive;
    session->connection_id = port.id();
    session->port = &port;
    session->enable_once = params.enable_once;
    session->probe_kind = params.probe_kind;
    session->link_timeout = params.is_usb ? LINK_TIMEOUT_USB_MS : LINK_TIMEOUT_UART_MS;
    session->last_activity_ms = now;
    session->ready_deadline_ms = now + LINK_READY_DELAY_MS;
    netstack_get_mac(session->own_mac);
    smux_decoder_reset(session->decoder);
    link_run_init(session, params);
    link_timer_start(session);
    return session;
}

}  // namespace

void link_session_destroy(LinkSession* session)
{
    link_run_drop_buffers(session);
    uv_timer_stop(&session->link_timer);
    session->pending_closes = 3;
    uv_close(reinterpret_cast<uv_handle_t*>(&session->progress_wakeup), session_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&session->done_wakeup), session_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&session->link_timer), session_handle_closed);
}

// Once the last link has closed and no download runs, what the batch held
// goes back to the system.
void link_trim_if_idle()
{
    if (session_list.empty())
        link_staging_trim();
}

LinkSession* link_open(LinkPort& port, const LinkOpenParams& params)
{
    for (LinkSession* session : session_list) {
        if (session->port == &port) {
            link_log(port.id(), "error: device with connectionId <%ld> already onlined\n",
                     static_cast<long>(port.id()));
            return nullptr;
        }
    }
    session_list.push_back(create_session(port, params, link_now()));
    return session_list.back();
}

bool link_close(LinkSession& closing)
{
    LinkSession* session = &closing;
    session_list.erase(std::find(session_list.begin(), session_list.end(), session));
    bool last = session_list.empty();
    session->closed = true;
    session->port = nullptr;
    if (session->download_running) {
        // The download thread still uses the session: end its reads and
        // writes, and free the session once it has been joined.
        session->aborted = true;
        uv_timer_stop(&session->link_timer);
        smux_fail_no_response(session);
    } else {
        link_session_destroy(session);
        if (last)
            link_trim_if_idle();
    }
    return last;
}

void link_abort(LinkSession& session)
{
    if (session.stage != STAGE_RUNNING || !session.download_running) {
        session.port->disconnect();
        return;
    }
    // What the timer's next look would do, at once: the reader that waits
    // for the device ends.
    session.aborted = true;
    if (session.kind == LINK_SMUX)
        smux_fail_no_response(&session);
    else
        netif_fail_no_response(&session);
    link_wake_writer(&session);
}

void link_clear_enable_once(LinkSession& session)
{
    session.enable_once = false;
}

size_t link_session_count()
{
    return session_list.size();
}

bool link_sessions_gone()
{
    return sessions_alive == 0;
}

void link_wake_all_writers()
{
    for (LinkSession* session : session_list)
        link_wake_writer(session);
}

void link_sessions_destroy_all()
{
    std::vector<LinkSession*> sessions;
    sessions.swap(session_list);
    for (LinkSession* session : sessions) {
        session->closed = true;
        session->port = nullptr;
        if (session->download_running) {
            session->aborted = true;
            smux_fail_no_response(session);
            link_run_join(session);
        }
        link_session_destroy(session);
    }
}

std::vector<LinkSession*> link_sessions()
{
    return session_list;
}
