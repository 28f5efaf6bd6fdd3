// A session's download run: the channel handed to the download thread, the
// thread's start and end, and the outcome that becomes the device's status.
#include "link/link_run.h"

#include "link/link_hooks.h"
#include "link/link_internal.h"
#include "link/link_session.h"
#include "link/netstack.h"

#include "fastboot/udp_packet.h"

#include <ovrix_texts.h>

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// While the download of a LINK_NETIF device runs, the stack knows its MAC.
void know_neighbour(LinkSession* session, bool known)
{
    // Starts, tracks and ends a session's download thread. link_run_init fills the run from the
    // open parameters and sets up two libuv async wakeups. link_enter_running fixes the channel,
    // starts the UDP sender for UDP channels, adds a LINK_NETIF device's MAC to the stack and
    // starts the thread, which runs the download hook and posts done_wakeup. On the loop thread,
    // download_done joins the thread, then either frees a closed session or flushes progress and
    // sets the port's status from the aborted flag and the outcome. Progress reports cross threads
    // through a locked list and progress_wakeup.
    if (session->kind != LINK_NETIF)
        return;
    if (known)
        netstack_add_neighbour(session->device_mac);
    else
        netstack_remove_neighbour(session->device_mac);
}

// The channel as the run starts: the kind the link found and, over UDP, the
// device's address.
void start_channel(LinkSession* session)
{
    LinkChannel& channel = session->run.channel;
    if (session->kind == LINK_SMUX) {
        channel.kind = ChannelKind::SMUX;
        return;
    }
    channel.kind = ChannelKind::UDP;
    // The address is derived from the MAC by link_local_address below.
    link_local_address(session->device_mac, channel.address);
    channel.port = udp::DEFAULT_PORT;
    // UDP writes are capped at LINK_WRITE_SIZE_NETIF on top of the speed-based limit.
    channel.write_limit = std::min(channel.write_limit, LINK_WRITE_SIZE_NETIF);
}

// The download thread's entry.
void run_download(void* arg)
{
    auto* session = static_cast<LinkSession*>(arg);
    session->aborted = false;
    session->outcome = link_hooks().download_main(session->run);
    // uv_async_send may be called from any thread; download_done then runs on the loop thread.
    uv_async_send(&session->done_wakeup);
}

// The download thread's progress reports, told to the port in order.
void tell_progress(LinkSession* session)
{
    std::vector<int> reports;
    {
        std::lock_guard lock(session->progress_lock);
        // The swap takes every pending report under the lock, so the port calls run outside it.
        reports.swap(session->progress_reports);
    }
    // A closed session has no port any more: its reports are dropped.
    if (!session->port)
        return;
    for (int percent : reports)
        session->port->report_progress(percent);
}

void progress_reported(uv_async_t* wakeup)
{
    tell_progress(static_cast<LinkSession*>(wakeup->data));
}

void download_done(uv_async_t* wakeup)
{
    auto* session = static_cast<LinkSession*>(wakeup->data);
    // Does nothing unless a run is marked running.
    if (!session->download_running)
        return;
    if (session->stage != STAGE_RUNNING)
        link_log(session->connection_id, "error: stage is not STAGE_RUNNING!!!\n");
    link_run_join(session);
    // A session closed during the run is freed only here, after the join, because the thread used
    // it until then.
    if (session->closed) {
        link_session_destroy(session);
        link_trim_if_idle();
        return;
    }
    smux_end_data_phase(session);
    link_clear_receive_queue(session);
    session->last_activity_ms = link_now();
    // The run's last reports come before its end.
    tell_progress(session);
    LinkPort& port = *session->port;
    // An abort also disconnects the port, and the flag is cleared for the next run.
    if (session->aborted) {
        session->stage = STAGE_FAILED;
        port.disconnect();
        port.set_status(OVRIX_STATUS_FAILED + session->outcome.reason);
        session->aborted = false;
    } else if (session->outcome.failed) {
        session->stage = STAGE_FAILED;
        port.set_status(OVRIX_STATUS_FAILED + session->outcome.reason);
    } else {
        session->stage = STAGE_SUCCEEDED;
        port.set_status(OVRIX_STATUS_SUCCEEDED);
    }
}

}  // namespace

void link_run_init(LinkSession* session, const LinkOpenParams& params)
{
    LinkRun& run = session->run;
    run.connection_id = session->connection_id;
    run.order = params.order;
    run.production = params.probe_kind == PROBE_PROD;
    run.channel.usb = params.is_usb;
    // The local port is 60000 plus the station slot, so slot 3 uses 60003.
    run.channel.local_port = static_cast<uint16_t>(params.order + 60000);
    run.channel.write_limit = params.high_speed ? LINK_WRITE_SIZE_HIGH_SPEED : LINK_WRITE_SIZE_FULL_SPEED;
    uv_async_init(link_loop(), &session->progress_wakeup, progress_reported);
    session->progress_wakeup.data = session;
    uv_async_init(link_loop(), &session->done_wakeup, download_done);
    session->done_wakeup.data = session;
}

void link_enter_running(LinkSession* session)
{
    LinkPort& port = *session->port;
    port.clear_triggered();
    session->stage = STAGE_RUNNING;
    session->silence_reported = false;
    session->netif_waiting = false;
    session->outcome = {};
    start_channel(session);
    if (session->run.channel.kind == ChannelKind::UDP)
        link_udp_sender_start(session);
    session->writer = port.writer();
    know_neighbour(session, true);
    // On failure, the steps above are undone in turn and the port reports the failure.
    if (uv_thread_create(&session->download_thread, run_download, session) != 0) {
        know_neighbour(session, false);
        if (session->run.channel.kind == ChannelKind::UDP)
            link_udp_sender_end(session);
        session->stage = STAGE_FAILED;
        session->writer.reset();
        port.set_status(OVRIX_STATUS_FAILED "cannot start the download thread");
        return;
    }
    session->download_running = true;
    port.set_status(OVRIX_STATUS_RUNNING);
}

void link_run_join(LinkSession* session)
{
    // The join blocks the loop thread until the download thread returns.
    uv_thread_join(&session->download_thread);
    session->download_running = false;
    if (session->run.channel.kind == ChannelKind::UDP)
        link_udp_sender_end(session);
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

bool link_run_aborted(const LinkRun& run)
{
    return run.session->closed || run.session->aborted;
}

void link_run_set_timeout(const LinkRun& run, int milliseconds)
{
    run.session->link_timeout = milliseconds;
}

void link_run_report_progress(const LinkRun& run, int percent)
{
    LinkSession* session = run.session;
    {
        std::lock_guard lock(session->progress_lock);
        session->progress_reports.push_back(percent);
    }
    uv_async_send(&session->progress_wakeup);
}

void link_local_address(const uint8_t mac[6], uint8_t address[16])
{
    // The modified EUI-64 form flips the 0x02 bit of the first byte and inserts ff:fe, so MAC
    // 02:11:22:33:44:55 gives fe80::11:22ff:fe33:4455.
    const uint8_t bytes[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(mac[0] ^ 0x02), mac[1], mac[2],
                               0xff, 0xfe, mac[3], mac[4], mac[5]};
    std::copy(bytes, bytes + 16, address);
}

std::string link_address_text(const uint8_t address[16])
{
    char text[INET6_ADDRSTRLEN];
    // Returns an empty string if inet_ntop fails.
    return inet_ntop(AF_INET6, address, text, sizeof text) ? text : "";
}
