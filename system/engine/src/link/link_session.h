// Per-connection link state and the link operations the device manager and
// the download threads use.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

// One per open serial connection; the fields the download thread uses are
// named here, the link keeps the rest.
struct LinkSession {
    LinkKind kind = LINK_NETIF;
    uv_thread_t download_thread{};
    uv_async_t done_wakeup{};     // sent by the download thread when it ends
    LinkStage stage = STAGE_SYNC;
    std::string error_text;       // written by the download thread
    int connection_id = 0;
    int failed = 0;               // written by the download thread
    bool aborted = false;
    bool is_usb = false;
    bool high_speed = false;
    int32_t order = 0;
    uint8_t device_mac[6]{};
    uint16_t local_port = 0;
    uint32_t max_write_size = 0;
};

// Loop thread.
void link_sessions_init();
void link_open(int connection_id, const LinkOpenParams& params);
bool link_close(int connection_id);   // true when it was the last session
void link_abort(int connection_id);
void link_clear_enable_once(int connection_id);
void link_receive(int connection_id, const uint8_t* bytes, size_t count);

// Any thread (under the session-list lock).
int link_is_aborted(int connection_id);
void link_set_timeout(int connection_id, int milliseconds);
