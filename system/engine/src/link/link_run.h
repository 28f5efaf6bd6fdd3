// What the link hands a device's download thread: the run, with the channel
// the device is reached through, and the outcome the thread hands back.
//
// Failing: a run whose device is gone reads as aborted; its transport's reads
// and writes then end at once.
// Owning: the session owns its run. The link joins the download thread before
// it frees the session, so the run, and the session a transport holds, outlive
// everything the thread makes of them.
#pragma once

#include <cstdint>
#include <string>

struct LinkSession;

enum class ChannelKind { SMUX, UDP };

// How the download reaches the device; set when the run starts.
struct LinkChannel {
    ChannelKind kind = ChannelKind::SMUX;  // the link's typed frames, or fastboot over UDP
    bool usb = false;                      // over USB rather than a plain serial line
    uint8_t address[16]{};                 // UDP: the device's link-local IPv6 address
    uint16_t port = 0;                     // UDP: the device's fastboot port
    uint16_t local_port = 0;               // UDP: the host's port for this device
    uint32_t write_limit = 0;              // the most bytes of one write to the port
};

struct LinkRun {
    LinkSession* session = nullptr;  // the link's own, for its transports
    int connection_id = 0;
    int32_t order = 0;               // the device's station slot
    bool production = false;         // probed with the production token: production mode's device
    LinkChannel channel;
};

struct LinkRunOutcome {
    bool failed = false;
    std::string reason;
};

// Download thread: whether the device has been taken off-line.
bool link_run_aborted(const LinkRun& run);
// Download thread: how long the device may stay silent while the host waits.
void link_run_set_timeout(const LinkRun& run, int milliseconds);
// Download thread: a progress report, told to the device's port on the loop
// thread in the order reported; dropped once the port has gone.
void link_run_report_progress(const LinkRun& run, int percent);

// Any thread: an IPv6 address in canonical text, for the lines that name it.
std::string link_address_text(const uint8_t address[16]);
