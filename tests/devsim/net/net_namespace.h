// A network namespace of the simulator's own, whose Linux IPv6 stack plays
// the devices' stacks: each simulated LINK_NETIF board gets a TAP interface
// there (its Ethernet wire) and a UDP socket on its link-local address. The
// engine itself stays in the process's namespace; only the serial links
// cross. Needs root (CAP_NET_ADMIN) and /dev/net/tun.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace devsim {

struct TapInterface {
    int tap_fd = -1;      // Ethernet frames in and out, non-blocking
    int udp_fd = -1;      // bound to [fe80::EUI-64%tap]:port, non-blocking
    uint32_t index = 0;   // the interface's index in the namespace
    std::string name;
};

class NetNamespace {
public:
    // The process's one simulator namespace, made on first use.
    static NetNamespace& instance();
    // Whether namespaces and TAP interfaces can be made here.
    static bool available();

    // A new interface with this MAC, up, its link-local address ready;
    // throws when it cannot be made.
    TapInterface add_interface(const uint8_t mac[6], uint16_t udp_port);
    void remove_interface(TapInterface& tap);
    // A raw ICMPv6 socket in the namespace (for round-trip probes).
    int icmp6_socket();

private:
    NetNamespace();
    // Runs `task` on the thread that lives in the namespace.
    void run(const std::function<void()>& task);

    int namespace_fd_ = -1;
};

}  // namespace devsim
