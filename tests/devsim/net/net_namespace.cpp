/*
 * Creates one Linux network namespace on a helper thread and keeps it reachable through a
 * descriptor to its /proc file. run() executes a task on a fresh thread that joins the namespace
 * with setns, so the caller's thread never leaves the process's namespace. Sockets and TAP
 * descriptors made in the task stay tied to the simulator's namespace. add_interface() builds a
 * TAP interface there, gives it the MAC, brings it up and binds a UDP socket to the link-local
 * address that follows from that MAC.
 */
#include "devsim/net/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace devsim {

namespace {

// Throws with the path, so a failed setup names the file.
void write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("devsim: cannot open ") + path + ": " + strerror(errno));
    ssize_t written = write(fd, text, strlen(text));
    close(fd);
    if (written < 0)
        throw std::runtime_error(std::string("devsim: cannot write ") + path);
}

// The TAP device by plain system calls: the tests' device preload (umockdev)
// takes over open and ioctl of paths under /dev.
int open_tun()
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/net/tun", O_RDWR | O_CLOEXEC));
}

int tun_set(int fd, ifreq& request)
{
    return static_cast<int>(syscall(SYS_ioctl, fd, TUNSETIFF, &request));
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Builds the EUI-64 link-local address: fe80::, then the MAC with its universal/local bit flipped
// and ff:fe in the middle. MAC 00:1a:2b:3c:4d:5e gives fe80::21a:2bff:fe3c:4d5e.
in6_addr link_local_of(const uint8_t mac[6])
{
    in6_addr address{};
    address.s6_addr[0] = 0xfe;
    address.s6_addr[1] = 0x80;
    address.s6_addr[8] = static_cast<uint8_t>(mac[0] ^ 0x02);
    address.s6_addr[9] = mac[1];
    address.s6_addr[10] = mac[2];
    address.s6_addr[11] = 0xff;
    address.s6_addr[12] = 0xfe;
    address.s6_addr[13] = mac[3];
    address.s6_addr[14] = mac[4];
    address.s6_addr[15] = mac[5];
    return address;
}

// errno is read here, so it describes the failing call only when nothing runs between that call
// and the check.
void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error("devsim: " + what + ": " + strerror(errno));
}

}  // namespace

NetNamespace& NetNamespace::instance()
{
    // A function-local static is built once, thread-safely; if the constructor throws, the next
    // call tries again.
    static NetNamespace space;
    return space;
}

bool NetNamespace::available()
{
    // Checks for root, a readable and writable TUN device and an IPv6 stack; it creates nothing.
    return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0 && access("/proc/sys/net/ipv6", F_OK) == 0;
}

NetNamespace::NetNamespace()
{
    // A thread of its own leaves the process's namespace; the descriptor of
    // the new one lets later threads enter it for a moment.
    std::string failure;
    std::thread maker([this, &failure] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = std::string("cannot make a network namespace: ") + strerror(errno);
            return;
        }
        try {
            // Addresses are usable at once: no duplicate detection, no router search.
            write_text("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
            write_text("/proc/sys/net/ipv6/conf/default/router_solicitations", "0");
        } catch (const std::exception& e) {
            failure = e.what();
            return;
        }
        // The descriptor keeps the namespace alive after the maker thread ends.
        namespace_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (namespace_fd_ < 0)
            failure = std::string("cannot keep the namespace: ") + strerror(errno);
    });
    // failure is filled on the maker thread and read only after join.
    maker.join();
    if (!failure.empty())
        throw std::runtime_error("devsim: " + failure);
}

void NetNamespace::run(const std::function<void()>& task)
{
    std::exception_ptr error;
    // Each call uses a new thread, so setns never changes the calling thread's namespace. An
    // exception in the task is carried back and rethrown after join.
    std::thread worker([&] {
        try {
            check(setns(namespace_fd_, CLONE_NEWNET) == 0, "cannot enter the namespace");
            task();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (error)
        std::rethrow_exception(error);
}

TapInterface NetNamespace::add_interface(const uint8_t mac[6], uint16_t udp_port)
{
    TapInterface tap;
    run([&] {
        tap.tap_fd = open_tun();
        check(tap.tap_fd >= 0, "cannot open /dev/net/tun");
        ifreq request{};
        // IFF_NO_PI makes reads and writes plain Ethernet frames with no packet-info header. The
        // kernel replaces %d with a free number and writes the name back into request.
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        strcpy(request.ifr_name, "dsim%d");
        check(tun_set(tap.tap_fd, request) == 0, "cannot make a TAP interface");
        tap.name = request.ifr_name;
        set_nonblocking(tap.tap_fd);

        int control = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        check(control >= 0, "no control socket");
        // The MAC is set before the interface comes up, since the kernel makes the link-local
        // address from it at that moment.
        ifreq hardware{};
        strcpy(hardware.ifr_name, tap.name.c_str());
        hardware.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(hardware.ifr_hwaddr.sa_data, mac, 6);
        bool ok = ioctl(control, SIOCSIFHWADDR, &hardware) == 0;
        ifreq flags{};
        strcpy(flags.ifr_name, tap.name.c_str());
        ok = ok && ioctl(control, SIOCGIFFLAGS, &flags) == 0;
        flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
        ok = ok && ioctl(control, SIOCSIFFLAGS, &flags) == 0;
        ifreq index{};
        strcpy(index.ifr_name, tap.name.c_str());
        ok = ok && ioctl(control, SIOCGIFINDEX, &index) == 0;
        close(control);
        check(ok, "cannot set up " + tap.name);
        tap.index = static_cast<uint32_t>(index.ifr_ifindex);

        tap.udp_fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        check(tap.udp_fd >= 0, "no UDP socket");
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(udp_port);
        local.sin6_addr = link_local_of(mac);
        // Binding a link-local address needs the scope to name the interface.
        local.sin6_scope_id = tap.index;
        // The kernel makes the link-local address as the interface comes up.
        int tries = 0;
        while (bind(tap.udp_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // Up to 200 failed binds, with 5 ms sleeps between, wait about one second for the
            // address; any other error fails at once.
            check(errno == EADDRNOTAVAIL && ++tries < 200, "cannot bind the UDP service on " + tap.name);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    return tap;
}

void NetNamespace::remove_interface(TapInterface& tap)
{
    if (tap.udp_fd >= 0)
        close(tap.udp_fd);
    if (tap.tap_fd >= 0)
        close(tap.tap_fd);  // the kernel removes the interface with its last descriptor
    // Resetting the descriptors to -1 makes a second call do nothing.
    tap = {};
}

int NetNamespace::icmp6_socket()
{
    int fd = -1;
    run([&] {
        // Made inside run, so the socket belongs to the simulator's namespace.
        fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        check(fd >= 0, "no ICMPv6 socket");
    });
    return fd;
}

}  // namespace devsim
