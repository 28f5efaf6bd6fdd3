#include "download/transport_open.h"

#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "link/link_session.h"
#include "link/smux_transport.h"

#include <cstdio>

namespace {

bool take_prefix(std::string& text, const char* prefix)
{
    std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0)
        return false;
    text.erase(0, p.size());
    return true;
}

}  // namespace

std::unique_ptr<Transport> transport_open(const std::string& connection, int connection_id)
{
    std::string rest = connection;
    bool usb_link = take_prefix(rest, "usb:");
    if (!usb_link)
        take_prefix(rest, "uart:");
    if (rest.compare(0, 4, "udp:") == 0) {
        fprintf(stderr, "error: fastboot over UDP is not available (%s)\n", rest.c_str());
        fastboot_set_error("fastboot over UDP is not available");
        return nullptr;
    }
    std::unique_ptr<Transport> transport = smux_transport_new(connection_id);
    if (!transport) {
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
