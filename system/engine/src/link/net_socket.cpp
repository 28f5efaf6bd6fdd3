/*
 * Wraps sockets of the in-process lwIP IPv6 stack for fastboot's UDP transport. net_socket_connect
 * binds and connects a descriptor, and net_udp_socket_connect wraps that descriptor in a UdpSocket
 * tied to the run's session. Each send first waits, through the link layer, for room in the
 * session's backlog, then writes all its buffers as one datagram with writev. Receives poll for
 * readability, with a timeout, before reading. Closing waits until the session's queued frames
 * have been sent, then closes the descriptor once.
 */
#include "link/net_socket.h"

#include "link/link_internal.h"
#include "link/netstack.h"

#include <poll.h>
#include <sys/uio.h>

#include <lwip/sockets.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

sockaddr_in6 socket_address(const uint8_t host[16], uint16_t port)
{
    sockaddr_in6 address;
    memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    memcpy(&address.sin6_addr, host, 16);
    // fe80::/10 addresses are link-local, so they get the interface's scope id.
    bool link_local = host[0] == 0xfe && (host[1] & 0xc0) == 0x80;
    if (link_local)
        address.sin6_scope_id = netstack_interface_index();
    return address;
}

class UdpSocket : public udp::Socket {
public:
    UdpSocket(int fd, LinkSession& session) : fd_(fd), session_(session) {}
    ~UdpSocket() override { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool send_buffers(const udp::SocketBuffer* buffers, size_t count) override
    {
        size_t total = 0;
        for (size_t i = 0; i < count; ++i)
            total += buffers[i].length;
        // A gone link is no reason to hold back: its answer is made up.
        link_netif_wait_for_room(&session_);
        int sent;
        do {
            sent = net_socket_send_buffers(fd_, buffers, count);
        } while (sent < 0 && errno == EINTR);
        // A short datagram counts as failure: success needs exactly the sum of all buffer lengths
        // sent. EINTR is retried.
        return sent >= 0 && static_cast<size_t>(sent) == total;
    }

    ssize_t receive(void* data, size_t length, int timeout_ms) override
    {
        // A timeout returns -1 with errno ETIMEDOUT. A timeout of zero or less skips the poll and
        // goes straight to lwip_recv.
        if (!wait_readable(timeout_ms))
            return -1;
        ssize_t count;
        do {
            count = lwip_recv(fd_, data, length, 0);
        } while (count < 0 && errno == EINTR);
        return count;
    }

    int close() override
    {
        if (fd_ < 0)
            return 0;
        // Waits for this session's frames still in the stack's queue before the descriptor goes.
        // Afterwards fd_ is -1, so a second close, such as the destructor's, returns 0.
        link_netif_wait_sent(&session_);
        int result = net_socket_close(fd_);
        fd_ = -1;
        return result;
    }

private:
    bool wait_readable(int timeout_ms)
    {
        timed_out_ = false;
        if (timeout_ms <= 0)
            return true;
        if (fd_ < 0) {
            errno = EBADF;
            return false;
        }
        pollfd wanted{fd_, POLLIN, 0};
        int ready;
        do {
            ready = lwip_poll(&wanted, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            timed_out_ = true;
            errno = ETIMEDOUT;
        }
        return ready > 0;
    }

    int fd_;
    LinkSession& session_;
};

}  // namespace

int net_socket_connect(const uint8_t host[16], uint16_t port, int socket_type, uint16_t local_port)
{
    if (!netstack_ready())
        return -1;
    sockaddr_in6 remote = socket_address(host, port);
    int fd = lwip_socket(AF_INET6, socket_type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(local_port);
    local.sin6_addr = in6addr_any;
    // The local port is fixed so that the bridge can match this run's frames by their UDP source
    // port against the channel's local_port. On failure the descriptor is closed and -1 returned.
    if (lwip_bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        lwip_connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        lwip_close(fd);
        return -1;
    }
    return fd;
}

int net_socket_send_buffers(int socket, const udp::SocketBuffer* buffers, size_t count)
{
    if (count > udp::SOCKET_MAX_BUFFERS) {
        errno = EINVAL;
        return -1;
    }
    // At most SOCKET_MAX_BUFFERS iovecs, on the stack. Larger counts were refused above with
    // EINVAL.
    iovec vectors[udp::SOCKET_MAX_BUFFERS];
    for (size_t i = 0; i < count; ++i)
        vectors[i] = iovec{const_cast<void*>(buffers[i].data), buffers[i].length};
    return static_cast<int>(lwip_writev(socket, vectors, static_cast<int>(count)));
}

int net_socket_close(int socket)
{
    return lwip_close(socket);
}

std::unique_ptr<udp::Socket> net_udp_socket_connect(const LinkRun& run, std::string& error)
{
    const LinkChannel& channel = run.channel;
    int fd = net_socket_connect(channel.address, channel.port, SOCK_DGRAM, channel.local_port);
    if (fd < 0) {
        // snprintf cuts a longer message to 159 characters.
        char text[160];
        snprintf(text, sizeof text, "Failed to connect to %s:%d", link_address_text(channel.address).c_str(),
                 channel.port);
        error = text;
        return nullptr;
    }
    return std::make_unique<UdpSocket>(fd, *run.session);
}
