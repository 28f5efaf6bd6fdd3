// A whole simulated board on a umockdev port: the serial link's device side
// with a fastboot device behind it. A LINK_NETIF board reaches its fastboot
// service over UDP through a TAP interface of the simulator's network
// namespace, so its IPv6 stack is the Linux kernel's.
#pragma once

#include "devsim/devsim.h"
#include "devsim/link/fastboot_device_port.h"
#include "devsim/link/link_device.h"
#include "devsim/net/net_namespace.h"
#include "devsim/net/udp_fastboot_server.h"
#include "fastboot_device.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace devsim {

class Board : public Device {
public:
    // `mac`: the device MAC of a LINK_NETIF board (the link's default when null).
    explicit Board(LinkDeviceKind kind = LinkDeviceKind::SMUX, const uint8_t* mac = nullptr);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    void on_bytes(const uint8_t* data, size_t size) override;

    FastbootDevice& fastboot() { return fastboot_; }
    // Link faults; change them before the board is plugged.
    LinkDevice& link() { return link_; }
    FastbootDevicePort& smux_port() { return port_; }
    // LINK_NETIF boards: the UDP service and its datagram faults (set them
    // before the board is plugged).
    UdpFastbootServer& udp() { return *udp_; }
    const TapInterface& tap() const { return tap_; }
    // Neighbour solicitations from the host for the board's own address.
    uint64_t neighbour_solicitations() const { return solicitations_; }
    // True once the link or the fastboot device asked to be unplugged.
    bool wants_unplug();
    // Puts another fastboot end behind the link; before the board is plugged.
    void set_port(FastbootPort* port);

private:
    class BulkPort;

    void start_net(const uint8_t mac[6]);
    void net_loop();
    void on_bulk_frame(const uint8_t* payload, size_t length);
    void send_out(const std::vector<uint8_t>& bytes);

    std::mutex mutex_;
    std::mutex send_mutex_;
    FastbootDevice fastboot_;
    FastbootDevicePort port_;
    LinkDevice link_;

    std::unique_ptr<UdpFastbootServer> udp_;
    std::unique_ptr<BulkPort> bulk_port_;
    TapInterface tap_;
    int wake_fd_ = -1;
    std::atomic<uint64_t> solicitations_{0};
    std::atomic<bool> stopping_{false};
    std::thread net_thread_;
};

}  // namespace devsim
