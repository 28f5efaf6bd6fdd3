// Per-port link state and the link operations the device manager uses.
//
// Failing: the link reports through its port (a "FAILED<reason>" status, a
// disconnect) and to a waiting download thread as a "FAILno response" reply;
// it throws nothing.
// Owning: the session list owns each LinkSession and its libuv handles; a
// session whose download thread still runs is freed once the thread has been
// joined. The session holds the LinkPort it was opened with (not owned) until
// it is closed; a closed session is asked nothing by the port's owner and
// asks its port nothing.
#pragma once

#include "link/link_port.h"
#include "link/link_run.h"
#include "link/link_staging.h"
#include "link/smux_frame.h"

#include "core/port_writer.h"
#include "core/uv_lock.h"

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum LinkKind : int32_t { LINK_NETIF = 0, LINK_SMUX = 1 };
enum LinkStage : int32_t {
    STAGE_SYNC = 0,
    STAGE_HANDSHAKE = 1,
    STAGE_RUNNING = 2,
    STAGE_FAILED = 3,
    STAGE_SUCCEEDED = 4,
};
enum ProbeKind : int32_t { PROBE_SYNC = 0, PROBE_AT = 1, PROBE_PROD = 2 };

struct LinkOpenParams {
    bool is_usb = false;
    bool enable_once = false;
    bool high_speed = false;
    int32_t order = 0;
    int32_t probe_kind = PROBE_SYNC;
};

// A reply (more = false) ends a read, or waits for the next one when data
// came first; data (more = true) is gathered.
struct RxPacket {
    bool more = false;
    std::vector<uint8_t> bytes;
    size_t excess = 0;  // bytes at the end beyond the announced data count
};

constexpr int LINK_TIMER_MS = 20;
constexpr int LINK_HANDSHAKE_TIMER_MS = 100;
constexpr int LINK_READY_DELAY_MS = 1000;
constexpr int LINK_TIMEOUT_USB_MS = 6000;
constexpr int LINK_TIMEOUT_UART_MS = 1000;
constexpr uint16_t SMUX_HOST_FRAME_PAYLOAD = 2000;
constexpr uint32_t LINK_WRITE_SIZE_HIGH_SPEED = 0x400000;
constexpr uint32_t LINK_WRITE_SIZE_FULL_SPEED = 0x40000;
// The blocks of bulk data gathered for a version 0.5 device over UDP.
constexpr uint32_t LINK_WRITE_SIZE_NETIF = 0x100000;

// One per open port; the fields the download thread uses are named first,
// the link keeps the rest.
struct LinkSession {
    // Written on the loop thread before the download thread starts.
    LinkRun run{.session = this};
    int connection_id = 0;  // the port's id, for log lines and events
    LinkPort* port = nullptr;  // loop thread; null from link_close on

    // Any thread: the bytes handed to the port and not yet out, and the bytes
    // of this session's UDP frames in the stack's queue. A UDP send waits on
    // `netif_room` while either is over its bound; what lowers them, or ends
    // the wait, notifies under `netif_lock` (link_layer.cpp).
    std::atomic<size_t> write_backlog{0};
    std::atomic<size_t> queued_frame_bytes{0};
    std::mutex netif_lock;
    std::condition_variable netif_room;

    // Shared with the download thread.
    uv_async_t progress_wakeup{};      // sent by the download thread with each progress report
    std::mutex progress_lock;
    std::vector<int> progress_reports;  // under progress_lock, told to the port on the loop thread
    uv_async_t done_wakeup{};          // sent by the download thread when it ends
    LinkRunOutcome outcome;            // written by the download thread before that
    std::atomic<bool> aborted{false};
    std::atomic<bool> closed{false};   // removed from the list, freed once the thread is joined
    std::atomic<int> link_timeout{0};
    std::atomic<bool> silence_reported{false};  // read by a LINK_NETIF sender too

    // Loop thread.
    LinkKind kind = LINK_NETIF;
    LinkStage stage = STAGE_SYNC;
    uint8_t device_mac[6]{};
    uv_thread_t download_thread{};
    uv_timer_t link_timer{};
    int32_t probe_kind = PROBE_SYNC;
    bool enable_once = false;
    bool download_running = false;  // the download thread has not been joined
    bool restart_requested = false;
    int pending_closes = 0;
    uint64_t last_activity_ms = 0;
    uint64_t ready_deadline_ms = 0;
    uint64_t last_host_send_ms = 0;
    uint8_t own_mac[6]{};

    // Data phases of LINK_SMUX: the receive dispatch (loop thread) and the
    // sender (download thread) share them under the state lock.
    std::mutex state_lock;
    bool data_mode = false;
    bool upload = false;
    bool fast_download = false;
    bool data_cancelled = false;  // a reply ended the download early: drop the rest
    int64_t remaining_data = 0;
    bool count_ended_packet = false;  // an upload's data ended with a whole packet
    uint32_t data_phase = 0;      // counts the "DATA" replies
    int version_code = 0;
    uint16_t max_frame_payload = SMUX_HOST_FRAME_PAYLOAD;

    // The sender's: the port's writer, set by the loop before the run and
    // dropped once the download thread has been joined (meanwhile the loop
    // only wakes it), and the staging (download thread; loop thread once the
    // thread has been joined).
    std::shared_ptr<PortWriter> writer;
    SmuxStaging send;

    // The receive dispatch's (loop thread): unframed bytes of an upload still
    // to come; the end of a data phase clears them.
    bool raw_mode = false;
    uint32_t raw_count = 0;

    // The frame decoder and the text line outside frames (loop thread).
    SmuxDecoder decoder;
    std::string text_line;

    // The receive queue between the loop thread and the download thread,
    // under `lock`.
    UvMutex lock;
    UvSemaphore receive_semaphore;
    std::deque<RxPacket> receive_queue;
    size_t queued_bytes = 0;
    RxPacket leftover;            // the unread rest of a data packet
    size_t leftover_offset = 0;
    bool reader_waiting = false;
    uint64_t reader_waiting_since_ms = 0;

    // LINK_NETIF (loop thread): the block of bulk data gathered for a
    // version 0.5 device, freed once its download has ended.
    std::vector<uint8_t> netif_block;
    size_t netif_block_used = 0;

    // LINK_NETIF (loop thread): the headers of the last fastboot packet sent
    // to the device, and the sequence number of the answer to its version
    // query.
    bool netif_waiting = false;   // a packet of the host awaits the device's answer
    uint8_t reply_template[62]{};
    uint16_t reply_sequence = 0;
    bool has_reply_template = false;
    uint16_t expected_reply_sequence = 0;
};

// Loop thread. Open is null when the port has a session already; close is
// true when it closed the last session (the session is not to be used after
// it).
LinkSession* link_open(LinkPort& port, const LinkOpenParams& params);
bool link_close(LinkSession& session);
void link_abort(LinkSession& session);
void link_clear_enable_once(LinkSession& session);
void link_receive(LinkSession& session, const uint8_t* bytes, size_t count);
size_t link_session_count();
// True once every session has been freed: closed, its download thread joined
// and its handles closed.
bool link_sessions_gone();

// Any thread: bytes of the port's write that have gone out to the device, or
// were dropped.
void link_write_done(LinkSession& session, size_t length);
