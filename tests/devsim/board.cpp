/*
 * Runs a simulated board. Bytes from the terminal arrive in on_bytes and pass through the link
 * device under mutex_, and send_out writes the link's output back. A LINK_NETIF board also starts
 * a thread that moves Ethernet frames between the link and a TAP interface and answers fastboot
 * UDP datagrams. The link's bulk frames reach the UDP server through BulkPort, or set up raw data
 * requests. The destructor stops that thread before the interface and its descriptors go away.
 */
#include "devsim/board.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace devsim {

namespace {

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr char DATA_REQUEST[] = "data-request:";

// Whether an Ethernet frame is a neighbour solicitation for the link-local
// address that the modified EUI-64 rule makes of `mac`.
bool solicits(const uint8_t* frame, size_t length, const uint8_t mac[6])
{
    // Offsets into the frame behind a 14-byte Ethernet header: the IPv6 next-header byte, the
    // ICMPv6 header after the 40-byte IPv6 header, and the target address 8 bytes into it.
    constexpr size_t NEXT_HEADER = 20;
    constexpr size_t ICMP6 = 54;
    constexpr size_t TARGET = ICMP6 + 8;
    // Next header 58 is ICMPv6 and type 135 a neighbour solicitation; shorter frames cannot hold
    // the target.
    if (length < TARGET + 16 || frame[NEXT_HEADER] != 58 || frame[ICMP6] != 135)
        return false;
    // fe80::/64 with the MAC's universal/local bit flipped and ff:fe inserted, so
    // 02:0d:5e:00:00:01 gives fe80::d:5eff:fe00:1.
    const uint8_t address[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(mac[0] ^ 0x02), mac[1], mac[2],
                                 0xff, 0xfe, mac[3], mac[4], mac[5]};
    return memcmp(frame + TARGET, address, sizeof address) == 0;
}

}  // namespace

// The fastboot end of a LINK_NETIF link: unframed bulk bytes.
class Board::BulkPort : public FastbootPort {
public:
    explicit BulkPort(UdpFastbootServer& server) : server_(server) {}
    void on_command(LinkDevice&, std::string_view) override {}
    void on_data(LinkDevice&, const uint8_t* bytes, size_t length) override
    {
        server_.receive_bulk_data(bytes, length);
    }

private:
    UdpFastbootServer& server_;
};

// fastboot_ is declared before port_, so it is built first. For a NETIF board, start_net then
// replaces the serial port with BulkPort.
Board::Board(LinkDeviceKind kind, const uint8_t* mac) : port_(fastboot_), link_(kind)
{
    link_.set_port(&port_);
    if (kind == LinkDeviceKind::NETIF) {
        if (mac)
            link_.set_mac(mac);
        start_net(link_.mac());
    }
}

Board::~Board()
{
    // The eventfd wakes the thread out of poll so it sees stopping_. The thread must be joined
    // before the eventfd and TAP interface it polls are released.
    if (net_thread_.joinable()) {
        stopping_ = true;
        uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0)
            perror("devsim board wake");
        net_thread_.join();
    }
    if (wake_fd_ >= 0)
        close(wake_fd_);
    if (tap_.tap_fd >= 0)
        NetNamespace::instance().remove_interface(tap_);
}

void Board::start_net(const uint8_t mac[6])
{
    udp_ = std::make_unique<UdpFastbootServer>(fastboot_);
    bulk_port_ = std::make_unique<BulkPort>(*udp_);
    link_.set_port(bulk_port_.get());
    tap_ = NetNamespace::instance().add_interface(mac, 5554);
    // Ethernet frames from the link go out through the TAP interface, counted when they solicit
    // the board's own address.
    link_.set_ethernet_hook([this](LinkDevice& link, const uint8_t* frame, size_t length) {
        if (solicits(frame, length, link.mac()))
            ++solicitations_;
        if (write(tap_.tap_fd, frame, length) < 0) {
            // A full queue drops the frame, as a wire would.
        }
    });
    link_.set_bulk_hook([this](LinkDevice&, const uint8_t* payload, size_t length) {
        on_bulk_frame(payload, length);
    });
    // Made before the thread starts, since the thread polls it.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    net_thread_ = std::thread([this] { net_loop(); });
}

// Under the board's lock. A device that answered "0.5" is sent data requests
// followed by unframed bytes; others get whole bulk packets.
void Board::on_bulk_frame(const uint8_t* payload, size_t length)
{
    constexpr size_t PREFIX = sizeof DATA_REQUEST - 1;
    // Example: with version 0.5, a payload holding "data-request:00001000" after its first four
    // bytes sets the link to take 0x1000 = 4096 raw bytes next.
    bool request = fastboot_.var("version") == "0.5" && length >= 4 + PREFIX + 8 &&
                   memcmp(payload + 4, DATA_REQUEST, PREFIX) == 0;
    if (!request) {
        udp_->receive_bulk_packet(payload, length);
        return;
    }
    std::string count(reinterpret_cast<const char*>(payload + 4 + PREFIX), 8);
    link_.expect_raw(static_cast<size_t>(strtoull(count.c_str(), nullptr, 16)));
}

void Board::send_out(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    // Serializes writes from the reader thread and the net thread outside mutex_, so a slow
    // terminal does not hold the link's lock.
    std::lock_guard lock(send_mutex_);
    send(bytes.data(), bytes.size());
}

void Board::net_loop()
{
    std::vector<uint8_t> buffer(65536);
    while (!stopping_) {
        // The 100 ms timeout bounds how long a stop can go unnoticed.
        pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {tap_.tap_fd, POLLIN, 0}, {tap_.udp_fd, POLLIN, 0}};
        if (poll(fds, 3, 100) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            ssize_t n;
            while ((n = read(tap_.tap_fd, buffer.data(), buffer.size())) > 0) {
                std::vector<uint8_t> out;
                {
                    std::lock_guard lock(mutex_);
                    // Nothing crosses before the link runs.
                    if (link_.stage() != DeviceStage::RUNNING)
                        continue;
                    // A TAP frame becomes a link frame; the output is taken under the lock and
                    // written after it is released.
                    link_.send_frame(0, buffer.data(), static_cast<size_t>(n));
                    out = link_.take_output(now_ms());
                }
                send_out(out);
            }
        }
        if (fds[2].revents & POLLIN) {
            sockaddr_in6 peer{};
            socklen_t peer_length = sizeof peer;
            ssize_t n;
            while ((n = recvfrom(tap_.udp_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                 &peer_length)) >= 0) {
                std::vector<Bytes> answers;
                {
                    std::lock_guard lock(mutex_);
                    answers = udp_->receive(buffer.data(), static_cast<size_t>(n));
                }
                for (const Bytes& answer : answers)
                    sendto(tap_.udp_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                           peer_length);
                // recvfrom overwrote the length with the peer's, so it is reset for the next
                // datagram.
                peer_length = sizeof peer;
            }
        }
    }
}

void Board::on_bytes(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    {
        std::lock_guard lock(mutex_);
        uint64_t now = now_ms();
        // One clock value serves both calls, so receiving and taking output see the same time.
        link_.receive(data, size, now);
        out = link_.take_output(now);
    }
    send_out(out);
}

void Board::set_port(FastbootPort* port)
{
    std::lock_guard lock(mutex_);
    link_.set_port(port);
}

bool Board::wants_unplug()
{
    std::lock_guard lock(mutex_);
    return link_.unplug_due() || fastboot_.unplugged();
}

}  // namespace devsim
