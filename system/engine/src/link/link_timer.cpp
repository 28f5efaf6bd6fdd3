// The link timer of each session: probes and handshakes while the link is
// made, and the silence rule of a running or finished link.
#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_session.h"

#include <algorithm>
#include <mutex>

namespace {

const char LINK_SYNC_TOKEN[4] = {'U', 'U', 'U', 'U'};
const char SMUX_SYNC_TOKEN[4] = {'U', 'O', 'V', 'X'};
const uint8_t LINK_AT_PROBE[] = {'A', 'T', '\r', '\n'};
const uint8_t LINK_PROD_PROBE[] = {'U', '~', 'P', 'R', 'O', 'D', '~'};

// True when more than link_timeout ms have passed since `since`; the elapsed time, capped at
// INT32_MAX, goes to `silence`. A zero timeout, or a `since` later than now, is never silent and
// leaves `silence` unwritten. Example: timeout 1000 and since 5000 give silence 1200 and true at
// now 6200, but 900 and false at now 5900.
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
        // The host's payload offer as two big-endian bytes: 2000 is 0x07D0, so the bytes are 0x07
        // and 0xD0.
        const uint8_t offer[2] = {SMUX_HOST_FRAME_PAYLOAD >> 8, SMUX_HOST_FRAME_PAYLOAD & 0xFF};
        link_send_frame(session, offer, sizeof offer, 1);
    } else {
        // A LINK_NETIF handshake sends the host's own MAC, which create_session read from the
        // stack.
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
    // Only the sync probe falls back from LINK_SMUX to LINK_NETIF, once the device has been silent
    // past the link timeout. AT and PROD probes resend their bytes on every tick, whatever the
    // kind.
    if (link_silent(session, now, silence))
        session->kind = LINK_NETIF;
    link_send_token(session, session->kind == LINK_SMUX ? SMUX_SYNC_TOKEN : LINK_SYNC_TOKEN);
}

void timer_handshake(LinkSession* session, uint64_t now)
{
    int silence = 0;
    // While the device is heard, the handshake is resent on each tick. Silence sends the link back
    // to sync as LINK_NETIF.
    if (!link_silent(session, now, silence)) {
        send_handshake(session);
        return;
    }
    link_log_lost(session, silence);
    session->stage = STAGE_SYNC;
    session->kind = LINK_NETIF;
    // Restarts the timer at LINK_TIMER_MS, whatever repeat the handshake stage ran at.
    link_set_timer_repeat(session, LINK_TIMER_MS);
}

void timer_running(LinkSession* session, uint64_t now)
{
    int silence = 0;
    if (session->kind == LINK_SMUX) {
        // For LINK_SMUX only a reader waiting on an empty queue counts. An abort, or that silence,
        // fails the waiting read with the made-up reply on every tick.
        bool silent = link_reader_silent(session, now, silence);
        if (silent)
            link_log_lost(session, silence);
        if (session->aborted || silent)
            smux_fail_no_response(session);
        return;
    }
    // LINK_NETIF fails again on each tick after an abort, but reports silence only once.
    // silence_reported also makes the bridge drop bulk data and answer later packets itself, and
    // waking the writer ends a send that waits for room.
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
    // After a run, a link that is not USB and has been silent past its timeout asks its port once
    // to emulate a restart. restart_requested keeps later ticks from asking again.
    if (session->run.channel.usb || session->restart_requested || !link_silent(session, now, silence))
        return;
    link_log_lost(session, silence);
    session->restart_requested = true;
    session->port->emulate_restart();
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

}  // namespace

void link_timer_start(LinkSession* session)
{
    uv_timer_init(link_loop(), &session->link_timer);
    session->link_timer.data = session;
    // The first tick comes at once (delay 0), then one every LINK_TIMER_MS. timer->data lets the
    // callback find its session.
    uv_timer_start(&session->link_timer, link_timer_cb, 0, LINK_TIMER_MS);
}

void link_set_timer_repeat(LinkSession* session, int milliseconds)
{
    // Calling uv_timer_start on a running timer restarts it, so the first tick comes one full
    // period later.
    uv_timer_start(&session->link_timer, link_timer_cb, static_cast<uint64_t>(milliseconds),
                   static_cast<uint64_t>(milliseconds));
}

void link_log_lost(LinkSession* session, int silence)
{
    // Nothing is logged in STAGE_SYNC, so the fallback in timer_sync stays quiet.
    if (session->stage != STAGE_SYNC)
        link_log(session->connection_id, "link lost! timeout = %dms\n", silence);
}

// Silence of a LINK_NETIF download counts while a packet of the host waits
// for its answer, from the later of the device's last frame and that packet.
bool netif_silent(LinkSession* session, uint64_t now, int& silence)
{
    if (!session->netif_waiting)
        return false;
    // Example: the device's last frame at 1000, the host's packet at 1500 and a timeout of 1000
    // make the link silent from 2501 on.
    uint64_t since = std::max(session->last_activity_ms, session->last_host_send_ms);
    return silent_since(session, since, now, silence);
}

bool link_reader_silent(LinkSession* session, uint64_t now, int& silence)
{
    bool waiting;
    uint64_t since;
    {
        std::lock_guard lock(session->lock);
        // These are read under `lock`, which guards the receive queue shared with the download
        // thread. A reader counts as waiting only while nothing is queued.
        waiting = session->reader_waiting && session->receive_queue.empty();
        // The clock runs from the later of when the reader began waiting and the device's last
        // activity.
        since = std::max(session->reader_waiting_since_ms, session->last_activity_ms);
    }
    return waiting && silent_since(session, since, now, silence);
}
