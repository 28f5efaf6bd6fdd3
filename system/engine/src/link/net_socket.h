// The datagram sockets of the in-process IPv6 stack, under the UDP
// transport of fastboot. Download threads call these.
#pragma once

#include "fastboot/udp_transport.h"
#include "link/link_run.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// An IPv6 host (a link-local one is scoped to the interface "e0"); binds
// [::]:local_port and connects. The stack's descriptor, or -1.
int net_socket_connect(const uint8_t host[16], uint16_t port, int socket_type, uint16_t local_port);
// One datagram of all buffers; -1 for more than 16 of them.
int net_socket_send_buffers(int socket, const udp::SocketBuffer* buffers, size_t count);
int net_socket_close(int socket);

// A UDP socket connected to the run's device at the channel's address and
// port; its sends wait while that device's link has a backlog, and it holds
// the run's session, which outlives it. None, after `error` is set to
// "Failed to connect to %s:%d", when it cannot be made.
std::unique_ptr<udp::Socket> net_udp_socket_connect(const LinkRun& run, std::string& error);
