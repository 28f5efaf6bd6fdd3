// The fastboot channel of a download thread, named by its connection string
// ("usb:smux", "uart:smux", "usb:udp:<IPv6 address>").
#pragma once

#include "fastboot/transport.h"

#include <cstdint>
#include <memory>
#include <string>

struct LinkSession;

// The channel to the device of `connection_id`, its context's usb_link set
// from the prefix; none (with the reason in fastboot_error()) when no channel
// can be opened. A UDP channel binds its socket to `local_port`.
std::unique_ptr<Transport> transport_open(const std::string& connection, int connection_id,
                                          uint16_t local_port = 0);

std::string connection_string(const LinkSession& session);
// The link-local IPv6 address (modified EUI-64) of a MAC, in canonical text.
std::string transport_ipv6_address_text(const uint8_t mac[6]);
