/*
 * Runs lwIP on its own thread with one Ethernet interface, e0, whose frames leave through
 * netif_link_output and enter through netif_stack_input. netstack_start starts the stack once and
 * waits until the interface is up before setting ready, and input arriving before that is dropped.
 * IPv6 sent to a link-local address built from a registered device's MAC skips neighbour
 * discovery, using the counted neighbours map that the add and remove calls keep under their lock.
 */
#include "link/netstack.h"

#include "link/link_internal.h"

#include <lwip/etharp.h>
#include <lwip/ethip6.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>
#include <netif/ethernet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr uint8_t NETIF_FLAGS = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET |
                                NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;

// Filled in by netif_add_noaddr on the stack thread; netstack_interface_index and
// netif_stack_input touch it only after ready is set.
struct netif e0;
std::atomic<bool> ready{false};
std::once_flag started;

// The devices whose links run, by MAC, with the count of their links. The
// stack's neighbour cache holds fewer entries than the engine has devices,
// so the stack does not resolve these: their addresses come from their MACs.
using Mac = std::array<uint8_t, 6>;
std::mutex neighbours_lock;
std::map<Mac, int> neighbours;

Mac mac_of(const uint8_t bytes[6])
{
    Mac mac;
    memcpy(mac.data(), bytes, mac.size());
    return mac;
}

// The MAC of a link-local address formed by the modified EUI-64 rule.
bool eui64_mac(const ip6_addr_t* address, Mac& mac)
{
    if (!ip6_addr_islinklocal(address))
        return false;
    uint8_t bytes[16];
    memcpy(bytes, address->addr, sizeof bytes);
    if (bytes[11] != 0xff || bytes[12] != 0xfe)
        return false;
    // The interface ID is bytes 8 to 15 with ff:fe in the middle, and flipping 0x02 in byte 8
    // undoes the EUI-64 bit flip: fe80::211:22ff:fe33:4455 gives 00:11:22:33:44:55.
    mac = {static_cast<uint8_t>(bytes[8] ^ 0x02), bytes[9], bytes[10], bytes[13], bytes[14], bytes[15]};
    return true;
}

bool running_device(const Mac& mac)
{
    std::lock_guard lock(neighbours_lock);
    return neighbours.count(mac) > 0;
}

// A device of a running link is sent to at its MAC at once; anything else
// goes through neighbour discovery.
err_t pcapif2_output_ip6(struct netif* netif, struct pbuf* p, const ip6_addr_t* destination)
{
    Mac mac;
    // Any other address, or a MAC with no running link, goes to ethip6_output, which resolves it
    // through the neighbour cache.
    if (eui64_mac(destination, mac) && running_device(mac))
        return ethernet_output(netif, p, reinterpret_cast<const eth_addr*>(netif->hwaddr),
                               reinterpret_cast<const eth_addr*>(mac.data()), ETHTYPE_IPV6);
    return ethip6_output(netif, p, destination);
}

// The frame of a buffer chain, padded to the Ethernet minimum.
err_t pcapif2_link_output(struct netif*, struct pbuf* p)
{
    if (p->tot_len > ETH_MAX_FRAME)
        return ERR_OK;
    if (!p->next && p->tot_len >= ETH_MIN_FRAME) {
        netif_link_output(static_cast<const uint8_t*>(p->payload), p->tot_len);
        return ERR_OK;
    }
    // A chain, or a frame under the minimum, is gathered into a zeroed buffer, so padding is
    // zeros: a 42-byte frame goes out as 60 bytes, the last 18 of them zero.
    uint8_t frame[ETH_MAX_FRAME] = {};
    pbuf_copy_partial(p, frame, p->tot_len, 0);
    netif_link_output(frame, std::max<size_t>(p->tot_len, ETH_MIN_FRAME));
    return ERR_OK;
}

err_t pcapif2_init(struct netif* netif)
{
    netif->name[0] = 'e';
    netif->name[1] = '0';
    netif->output = etharp_output;
    netif->output_ip6 = pcapif2_output_ip6;
    netif->linkoutput = pcapif2_link_output;
    netif->mtu = NETIF_MTU;
    netif->flags = NETIF_FLAGS;
    netif->hwaddr_len = 6;
    netstack_get_mac(netif->hwaddr);
    return ERR_OK;
}

// Runs on the stack thread as the callback of tcpip_init. Frames given to e0.input pass through
// tcpip_input to that thread. The link-local address is made from the MAC (argument 1) before the
// interface is set up, and the signal releases start_once.
void netstack_init_done(void* arg)
{
    printf("Starting lwIP, IPv4 disable\n");
    netif_add_noaddr(&e0, nullptr, pcapif2_init, tcpip_input);
    netif_set_default(&e0);
    netif_set_link_up(&e0);
    netif_create_ip6_linklocal_address(&e0, 1);
    netif_set_ip6_autoconfig_enabled(&e0, 1);
    char text[IP6ADDR_STRLEN_MAX];
    ip6addr_ntoa_r(netif_ip6_addr(&e0, 0), text, sizeof text);
    printf("ip6 linklocal address: %s\n", text);
    netif_set_up(&e0);
    sys_sem_signal(static_cast<sys_sem_t*>(arg));
}

void start_once()
{
    sys_sem_t init_done;
    // Here ready stays false, and call_once counts this return as done, so later netstack_start
    // calls return false without trying again.
    if (sys_sem_new(&init_done, 0) != ERR_OK) {
        printf("failed to create init_sem\n");
        return;
    }
    tcpip_init(netstack_init_done, &init_done);
    sys_sem_wait(&init_done);
    sys_sem_free(&init_done);
    ready = true;
}

}  // namespace

bool netstack_start()
{
    std::call_once(started, start_once);
    return ready;
}

bool netstack_ready()
{
    return ready;
}

uint32_t netstack_interface_index()
{
    return ready ? netif_get_index(&e0) : 0;
}

void netstack_get_mac(uint8_t mac[6])
{
    static uint8_t own_mac[6];
    static std::once_flag made;
    std::call_once(made, [] {
        int a = rand();
        int b = rand();
        int c = rand();
        // Masking with 0x02 leaves the first byte 0x00 or 0x02, so the group bit is always clear
        // and the address is never multicast.
        own_mac[0] = static_cast<uint8_t>(a & 0x02);
        own_mac[1] = static_cast<uint8_t>(a >> 8);
        own_mac[2] = static_cast<uint8_t>(b);
        own_mac[3] = static_cast<uint8_t>(b >> 8);
        own_mac[4] = static_cast<uint8_t>(c);
        own_mac[5] = static_cast<uint8_t>(c >> 8);
    });
    memcpy(mac, own_mac, 6);
}

void netstack_add_neighbour(const uint8_t mac[6])
{
    std::lock_guard lock(neighbours_lock);
    ++neighbours[mac_of(mac)];
}

void netstack_remove_neighbour(const uint8_t mac[6])
{
    std::lock_guard lock(neighbours_lock);
    auto found = neighbours.find(mac_of(mac));
    // A MAC that was never added is ignored, and an entry is erased only when its last link is
    // removed.
    if (found != neighbours.end() && --found->second == 0)
        neighbours.erase(found);
}

bool netif_accepts(const uint8_t* frame, size_t length, const uint8_t own_mac[6])
{
    if (length < ETH_HEADER_SIZE)
        return false;
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // 01:00:5e with the top bit of the fourth byte clear is the IPv4 multicast range; 33:33 starts
    // every IPv6 multicast MAC.
    bool ipv4_multicast = frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == 0x5e && !(frame[3] & 0x80);
    bool ipv6_multicast = frame[0] == 0x33 && frame[1] == 0x33;
    return memcmp(frame, own_mac, 6) == 0 || ipv4_multicast || ipv6_multicast ||
           memcmp(frame, broadcast, 6) == 0;
}

void netif_stack_input(const uint8_t* frame, size_t length)
{
    uint8_t own[6];
    netstack_get_mac(own);
    if (!ready || length > ETH_MAX_FRAME || !netif_accepts(frame, length, own))
        return;
    // One contiguous buffer: the library's pool buffers are shorter than a frame.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
    if (!p)
        return;
    pbuf_take(p, frame, static_cast<u16_t>(length));
    // On success the stack owns the buffer and frees it itself; only a refused buffer is freed
    // here.
    if (e0.input(p, &e0) != ERR_OK)
        pbuf_free(p);
}
