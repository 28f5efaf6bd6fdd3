// One device's download over UDP (the in-process IPv6 stack, a simulated
// board whose stack is the kernel's) against the stop-and-wait bound of its
// link, and against the framed download of the same image, all in one run.
// Runs under umockdev-wrapper, as root (the board's network namespace).
//
//   bench_udp_download [--size MiB] [--repeat N]
//
// The image goes as a "boot" command: a descriptor region without the bulk
// mark, so every UDP packet waits for its answer. The bound is one packet's
// data per round trip; the round trip is measured with ICMPv6 echoes from the
// board to the engine's stack over the same link during the run: the mean of
// a full-sized and a small echo is one full packet out and a small one back,
// as a data packet and its answer. Memory: the engine's anonymous memory at
// its peak during the run, for the image size and a quarter of it.
#include "bench_options.h"
#include "bench_support.h"
#include "devsim/board.h"
#include "devsim/devsim.h"
#include "devsim/net/net_namespace.h"
#include "fastboot_device.h"
#include "support/ovrix_host.h"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double PACKET_DATA = 1448;  // the largest datagram less the header

std::string make_package(uint64_t image_bytes)
{
    std::string base = make_temp_folder("bench_udp.");
    if (base.empty())
        return {};
    static const char PATTERN[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string block;
    while (block.size() < MIB)
        block += PATTERN;
    std::ofstream out(base + "/recipe.json");
    out << R"({"entries": [{"name": "download.json", "json": [)"
        << R"({"command": "boot", "image": "boot.img", "version-bootrom": "", "group": ""}]},)"
        << R"({"name": "boot.img", "compress": false, "text": ")";
    for (uint64_t left = image_bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, MIB));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << R"("},{"name": "partition.bin", "table": {"layout": "BTPB", "entries": [)"
        << R"({"name": "boot", "type": "part", "start": 0, "size": )" << image_bytes
        << R"(, "vstart": -1, "vsize": -1, "depth": 0}]}}]})";
    out.close();
    return package_from_recipe(base + "/recipe.json");
}

// Echo round trips from the board to the host's link-local address.
std::vector<double> echo_round_trips(const devsim::Board& board, size_t payload, int count)
{
    std::vector<double> trips;
    int fd = devsim::NetNamespace::instance().icmp6_socket();
    const uint8_t* mac = const_cast<devsim::Board&>(board).link().host_mac();
    sockaddr_in6 host{};
    host.sin6_family = AF_INET6;
    uint8_t* a = host.sin6_addr.s6_addr;
    a[0] = 0xfe;
    a[1] = 0x80;
    a[8] = static_cast<uint8_t>(mac[0] ^ 0x02);
    a[9] = mac[1];
    a[10] = mac[2];
    a[11] = 0xff;
    a[12] = 0xfe;
    a[13] = mac[3];
    a[14] = mac[4];
    a[15] = mac[5];
    host.sin6_scope_id = board.tap().index;
    std::vector<uint8_t> request(8 + payload, 0x61);
    std::vector<uint8_t> reply(4096);
    for (int i = 0; i < count; ++i) {
        request[0] = ICMP6_ECHO_REQUEST;
        request[1] = 0;
        request[4] = 0x0b;
        request[5] = 0x0e;
        request[6] = static_cast<uint8_t>(i >> 8);
        request[7] = static_cast<uint8_t>(i);
        Clock::time_point sent = Clock::now();
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&host), sizeof host) < 0)
            break;
        for (;;) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 200) <= 0)
                break;
            ssize_t n = recv(fd, reply.data(), reply.size(), 0);
            if (n >= 8 && reply[0] == ICMP6_ECHO_REPLY && reply[6] == request[6] && reply[7] == request[7]) {
                trips.push_back(seconds_since(sent));
                break;
            }
        }
    }
    close(fd);
    return trips;
}

struct Run {
    bool ok = false;
    double rate = 0;         // data phase, bytes per second, as the board saw it
    double round_trip = 0;   // seconds: a full packet out and a small one back
    uint64_t anon_peak_kib = 0;
};

Run run_once(devsim::Testbed& bed, const std::string& package, uint64_t image, int port_index,
             devsim::LinkDeviceKind kind)
{
    Run run;
    const OvrixApi& api = ovrix_api();
    EventLog log;
    api.engine_init();
    api.engine_register_cb(EventLog::callback, 0);
    api.download_init(path_argument(package).c_str());
    if (!log.wait_for_event(OVRIX_EVENT_DOWNLOAD_INIT, std::chrono::seconds(120)).json.isMember("commands")) {
        api.engine_exit();
        return run;
    }
    api.download_start(R"({"baudRate": 921600, "usbOnly": true, "usbAutoEnable": true})");
    log.wait_for_event(OVRIX_EVENT_DOWNLOAD_START, std::chrono::seconds(30));
    uint64_t anon_before = status_kib("RssAnon");

    const uint8_t mac[6] = {0x02, 0x0b, 0x0e, 0, 0, static_cast<uint8_t>(port_index + 1)};
    auto board = std::make_shared<devsim::Board>(kind, mac);
    board->fastboot().count_downloads_only();
    board->fastboot().set_var("max-download-size", "0x40000000");
    devsim::UsbPort port;
    port.location = "4-" + std::to_string(port_index + 1);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> anon_peak{0};
    std::thread sampler([&] {
        while (!done) {
            anon_peak = std::max<uint64_t>(anon_peak, status_kib("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    bed.plug(board, port);

    std::vector<double> full;
    std::vector<double> small;
    Clock::time_point until = Clock::now() + std::chrono::seconds(20);
    while (board->link().stage() != devsim::DeviceStage::RUNNING && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (kind == devsim::LinkDeviceKind::NETIF) {
        for (int round = 0; round < 5; ++round) {
            std::vector<double> f = echo_round_trips(*board, 1452, 20);
            std::vector<double> s = echo_round_trips(*board, 8, 20);
            full.insert(full.end(), f.begin(), f.end());
            small.insert(small.end(), s.begin(), s.end());
        }
    }
    Clock::time_point first{};
    Clock::time_point last{};
    until = Clock::now() + std::chrono::seconds(600);
    while (Clock::now() < until) {
        uint64_t bytes = board->fastboot().download_bytes();
        if (bytes > 0 && first == Clock::time_point{})
            first = Clock::now();
        if (bytes >= image) {
            last = Clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    HostEvent final = log.wait_for(
        [&](const HostEvent& e) {
            return e.json["locationInfo"].asString() == port.location && is_final_status(e.json["status"].asString());
        },
        std::chrono::seconds(60));
    done = true;
    sampler.join();
    run.ok = final.json["status"].asString() == "SUCCEEDED" && last > first;
    if (!run.ok)
        fprintf(stderr, "run failed: %s\n", final.json["status"].asString().c_str());
    run.rate = run.ok ? static_cast<double>(image) / std::chrono::duration<double>(last - first).count() : 0;
    run.round_trip = (median(full) + median(small)) / 2;
    run.anon_peak_kib = anon_peak > anon_before ? anon_peak - anon_before : 0;
    bed.unplug(*board);
    api.download_stop();
    log.wait_for_event(OVRIX_EVENT_DOWNLOAD_STOP, std::chrono::seconds(30));
    api.engine_exit();
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t size_mib = 16;
    int repeats = 3;
    OptionParser parser;
    parser.number("--size", size_mib, "MiB");
    parser.number("--repeat", repeats);
    if (!parser.parse(argc, argv))
        return 2;
    if (!devsim::Testbed::available() || !devsim::NetNamespace::available()) {
        fprintf(stderr, "bench_udp_download needs umockdev-wrapper, root and /dev/net/tun\n");
        return 2;
    }
    uint64_t image = size_mib * MIB;
    uint64_t quarter = std::max<uint64_t>(MIB, image / 4);
    std::string package = make_package(image);
    std::string small_package = make_package(quarter);
    if (package.empty() || small_package.empty())
        return 1;
    devsim::Testbed bed;
    std::vector<double> udp_rates;
    std::vector<double> bounds;
    std::vector<double> framed_rates;
    std::vector<double> ratios;
    std::vector<double> anon;
    std::vector<double> anon_quarter;
    bool ok = true;
    int port = 0;
    for (int turn = 0; turn < repeats; ++turn) {
        Run udp = run_once(bed, package, image, port++, devsim::LinkDeviceKind::NETIF);
        Run framed = run_once(bed, package, image, port++, devsim::LinkDeviceKind::SMUX);
        Run small = run_once(bed, small_package, quarter, port++, devsim::LinkDeviceKind::NETIF);
        ok = ok && udp.ok && framed.ok && small.ok && udp.round_trip > 0;
        double bound = udp.round_trip > 0 ? PACKET_DATA / udp.round_trip : 0;
        fprintf(stderr, "turn %d: udp %.2f MiB/s, bound %.2f MiB/s (round trip %.0f us), framed %.2f MiB/s\n",
                turn + 1, udp.rate / MIB, bound / MIB, udp.round_trip * 1e6, framed.rate / MIB);
        udp_rates.push_back(udp.rate);
        bounds.push_back(bound);
        ratios.push_back(bound > 0 ? udp.rate / bound : 0);
        framed_rates.push_back(framed.rate);
        anon.push_back(static_cast<double>(udp.anon_peak_kib) / 1024);
        anon_quarter.push_back(static_cast<double>(small.anon_peak_kib) / 1024);
    }
    remove_package(package);
    remove_package(small_package);
    double udp_rate = median(udp_rates);
    double bound = median(bounds);
    double framed = median(framed_rates);
    // Each turn's rate against the bound measured in that turn.
    double ratio = median(ratios);
    printf("\n%-34s %8s %8s %6s %6s %8s %8s\n", "udp download (stop and wait)", "MiB/s", "bound", "ratio", "target",
           "framed", "udp/fr");
    printf("%-34s %8.2f %8.2f %6.3f %6.2f %8.2f %8.3f  %s\n",
           ("1 device, " + std::to_string(size_mib) + " MiB").c_str(), udp_rate / MIB, bound / MIB, ratio, 0.8,
           framed / MIB, framed > 0 ? udp_rate / framed : 0, !ok ? "FAILED" : ratio >= 0.8 ? "ok" : "BELOW");
    printf("engine anonymous memory at its peak: %.1f MiB for %" PRIu64 " MiB, %.1f MiB for %" PRIu64 " MiB\n",
           median(anon), size_mib, median(anon_quarter), quarter / MIB);
    return ok ? 0 : 1;
}
