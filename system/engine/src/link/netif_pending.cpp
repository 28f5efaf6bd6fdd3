// The link's side of the in-process network interface, which is not built
// yet: frames that would go to or come from it are logged and dropped.
#include "link/link_internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void report_unavailable(const char* what)
{
    static std::once_flag reported;
    std::call_once(reported, [what] {
        printf("the network interface is not available: %s dropped\n", what);
    });
}

}  // namespace

void netstack_get_mac(uint8_t mac[6])
{
    static uint8_t own_mac[6];
    static std::once_flag made;
    std::call_once(made, [] {
        int a = rand();
        int b = rand();
        int c = rand();
        own_mac[0] = static_cast<uint8_t>(a & 0x02);
        own_mac[1] = static_cast<uint8_t>(a >> 8);
        own_mac[2] = static_cast<uint8_t>(b);
        own_mac[3] = static_cast<uint8_t>(b >> 8);
        own_mac[4] = static_cast<uint8_t>(c);
        own_mac[5] = static_cast<uint8_t>(c >> 8);
    });
    for (int i = 0; i < 6; ++i)
        mac[i] = own_mac[i];
}

void netif_inject(const uint8_t*, size_t)
{
    report_unavailable("a frame from a device");
}

void netif_to_device(const uint8_t*, size_t)
{
    report_unavailable("a frame for a device");
}

void netif_fail_no_response(LinkSession*)
{
    report_unavailable("the failure reply of a lost link");
}
