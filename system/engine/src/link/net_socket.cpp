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

bool parse_host(const std::string& host, int port, sockaddr_in6& address)
{
    std::string text = host.substr(0, host.find('%'));
    memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (port <= 0 || port > 0xFFFF || lwip_inet_pton(AF_INET6, text.c_str(), &address.sin6_addr) != 1)
        return false;
    bool link_local = address.sin6_addr.s6_addr[0] == 0xfe && (address.sin6_addr.s6_addr[1] & 0xc0) == 0x80;
    if (link_local)
        address.sin6_scope_id = netstack_interface_index();
    return true;
}

class UdpSocket : public udp::Socket {
public:
    UdpSocket(int fd, int connection_id, uint16_t local_port)
        : fd_(fd), connection_id_(connection_id), local_port_(local_port)
    {
    }
    ~UdpSocket() override { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool send_buffers(const udp::SocketBuffer* buffers, size_t count) override
    {
        size_t total = 0;
        for (size_t i = 0; i < count; ++i)
            total += buffers[i].length;
        // A gone link is no reason to hold back: its answer is made up.
        link_netif_wait_for_room(connection_id_, local_port_);
        int sent;
        do {
            sent = net_socket_send_buffers(fd_, buffers, count);
        } while (sent < 0 && errno == EINTR);
        return sent >= 0 && static_cast<size_t>(sent) == total;
    }

    ssize_t receive(void* data, size_t length, int timeout_ms) override
    {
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
        link_netif_wait_sent(connection_id_, local_port_);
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
    int connection_id_;
    uint16_t local_port_;
};

}  // namespace

int net_socket_connect(const std::string& host, int port, int socket_type, uint16_t local_port)
{
    sockaddr_in6 remote;
    if (!netstack_ready() || !parse_host(host, port, remote))
        return -1;
    int fd = lwip_socket(AF_INET6, socket_type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(local_port);
    local.sin6_addr = in6addr_any;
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
    iovec vectors[udp::SOCKET_MAX_BUFFERS];
    for (size_t i = 0; i < count; ++i)
        vectors[i] = iovec{const_cast<void*>(buffers[i].data), buffers[i].length};
    return static_cast<int>(lwip_writev(socket, vectors, static_cast<int>(count)));
}

int net_socket_close(int socket)
{
    return lwip_close(socket);
}

std::unique_ptr<udp::Socket> net_udp_socket_connect(const std::string& host, int port, uint16_t local_port,
                                                    int connection_id, std::string& error)
{
    int fd = net_socket_connect(host, port, SOCK_DGRAM, local_port);
    if (fd < 0) {
        char text[160];
        snprintf(text, sizeof text, "Failed to connect to %s:%d", host.c_str(), port);
        error = text;
        return nullptr;
    }
    return std::make_unique<UdpSocket>(fd, connection_id, local_port);
}
