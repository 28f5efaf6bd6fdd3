/*
 * Opens a download thread's fastboot transport. UDP channels retry connect and handshake until the
 * device answers or time runs out. Every other channel kind goes to smux_transport_new. Whichever
 * transport opens gets the channel's usb flag copied into its context.
 */
#include "download/transport_open.h"

#include "fastboot/util.h"
#include "fastboot/udp_transport.h"
#include "link/net_socket.h"
#include "link/smux_transport.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

constexpr time_t UDP_CONNECT_SECONDS = 10;

void pause_10ms()
{
    timespec pause{0, 10 * 1000 * 1000};
    // When a signal interrupts the sleep, it resumes with the remaining time left in pause.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Connects and handshakes until the device answers, for up to 10 seconds.
std::unique_ptr<Transport> udp_open(const LinkRun& run)
{
    std::string error;
    time_t start = time(nullptr);
    for (bool first = true;; first = false) {
        std::unique_ptr<udp::Socket> socket = net_udp_socket_connect(run, error);
        std::unique_ptr<Transport> transport = socket ? udp::UdpTransport::create(std::move(socket), error) : nullptr;
        if (transport)
            return transport;
        // The waiting line is printed once, after the first failed attempt.
        if (first)
            fprintf(stderr, "< waiting for udp:%s >\n", link_address_text(run.channel.address).c_str());
        // The deadline uses whole seconds and a strict comparison, so a start at second 100 gives
        // up once time reads 111. Only this path records a fastboot error.
        if (time(nullptr) > start + UDP_CONNECT_SECONDS) {
            fprintf(stderr, "error: %s\n", error.c_str());
            fastboot_set_error("%s", error.c_str());
            return nullptr;
        }
        // An aborted run returns no transport without setting a fastboot error.
        if (link_run_aborted(run))
            return nullptr;
        pause_10ms();
    }
}

}  // namespace

std::unique_ptr<Transport> transport_open(const LinkRun& run)
{
    std::unique_ptr<Transport> transport =
        run.channel.kind == ChannelKind::UDP ? udp_open(run) : smux_transport_new(run);
    if (transport)
        transport->context.usb_link = run.channel.usb;
    return transport;
}
