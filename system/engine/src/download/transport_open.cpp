#include "download/transport_open.h"

#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "fastboot/udp_transport.h"
#include "link/link_session.h"
#include "link/net_socket.h"
#include "link/smux_transport.h"

#include <android-base/parsenetaddress.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

bool take_prefix(std::string& text, const char* prefix)
{
    std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0)
        return false;
    text.erase(0, p.size());
    return true;
}

constexpr time_t UDP_CONNECT_SECONDS = 10;

void pause_10ms()
{
    timespec pause{0, 10 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Connects and handshakes until the device answers, for up to 10 seconds.
std::unique_ptr<Transport> udp_open(const std::string& channel, const std::string& address, int connection_id,
                                    uint16_t local_port)
{
    std::string host;
    int port = udp::DEFAULT_PORT;
    std::string error;
    if (!android::base::ParseNetAddress(address, &host, &port, nullptr, &error)) {
        fprintf(stderr, "error: Invalid network address '%s': %s\n", address.c_str(), error.c_str());
        fastboot_set_error("Invalid network address '%s': %s", address.c_str(), error.c_str());
        return nullptr;
    }
    time_t start = time(nullptr);
    for (bool first = true;; first = false) {
        std::unique_ptr<udp::Socket> socket =
            net_udp_socket_connect(host, port, local_port, connection_id, error);
        std::unique_ptr<Transport> transport = socket ? udp::UdpTransport::create(std::move(socket), error) : nullptr;
        if (transport)
            return transport;
        if (first)
            fprintf(stderr, "< waiting for %s >\n", channel.c_str());
        if (time(nullptr) > start + UDP_CONNECT_SECONDS) {
            fprintf(stderr, "error: %s\n", error.c_str());
            fastboot_set_error("%s", error.c_str());
            return nullptr;
        }
        if (link_is_aborted(connection_id))
            return nullptr;
        pause_10ms();
    }
}

}  // namespace

std::unique_ptr<Transport> transport_open(const std::string& connection, int connection_id, uint16_t local_port)
{
    std::string rest = connection;
    bool usb_link = take_prefix(rest, "usb:");
    if (!usb_link)
        take_prefix(rest, "uart:");
    bool udp = rest.compare(0, 4, "udp:") == 0;
    std::unique_ptr<Transport> transport =
        udp ? udp_open(rest, rest.substr(4), connection_id, local_port) : smux_transport_new(connection_id);
    if (!transport) {
        if (!udp)
            fastboot_set_error("the link transport is not available");
        return nullptr;
    }
    transport->context.usb_link = usb_link;
    return transport;
}

std::string connection_string(const LinkSession& session)
{
    std::string text = session.is_usb ? "usb:" : "uart:";
    if (session.kind == LINK_SMUX)
        return text + "smux";
    if (session.kind == LINK_NETIF)
        return text + "udp:" + transport_ipv6_address_text(session.device_mac);
    return text + "unknown";
}

std::string transport_ipv6_address_text(const uint8_t mac[6])
{
    const uint8_t bytes[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(mac[0] ^ 0x02), mac[1], mac[2],
                               0xff, 0xfe, mac[3], mac[4], mac[5]};
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            i += best_length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':')
            text += ':';
        char group[8];
        snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return text;
}
