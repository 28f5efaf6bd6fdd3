/*
 * Implements bench boards that count download data instead of storing it. BenchBoard advertises
 * `chunk` as max-download-size and installs a CountingPort as its fastboot port. CountingPort
 * passes ordinary commands to the simulated fastboot device. It answers "download:" itself: it
 * expects that many bytes, counts them in on_data, and replies OKAY after the last one. first_ms
 * and last_ms bracket the whole data phase.
 */
#include "bench_board.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

uint64_t now_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void CountingPort::on_command(devsim::LinkDevice& link, std::string_view command)
{
    if (command.substr(0, 9) == "download:") {
        start_download(link, std::string(command.substr(9)));
        return;
    }
    // The flag is set before the command is forwarded, so the device still answers it, and later
    // downloads switch the link to raw data.
    if (command == "enable:fast-download")
        fast_ = true;
    for (const std::string& reply : device_.receive(reinterpret_cast<const uint8_t*>(command.data()), command.size()))
        link.send_reply(reply);
}

void CountingPort::on_data(devsim::LinkDevice& link, const uint8_t*, size_t length)
{
    // Bytes beyond the expected count are ignored. OKAY is sent once per download, when a nonzero
    // take brings expected_ to zero.
    uint64_t take = std::min<uint64_t>(length, expected_);
    expected_ -= take;
    data_bytes += take;
    if (take > 0 && expected_ == 0) {
        last_ms = now_ms();
        link.send_reply("OKAY");
    }
}

void CountingPort::start_download(devsim::LinkDevice& link, const std::string& size_text)
{
    // The size is hex, so "00100000" is 1 MiB. Unparsable text gives 0 and is refused.
    uint64_t size = strtoull(size_text.c_str(), nullptr, 16);
    if (size == 0 || size > limit_) {
        link.send_reply("FAILdata too large");
        return;
    }
    expected_ = size;
    // Only the first download sets this, so the span runs from the first download to the last byte
    // of the final one.
    if (first_ms == 0)
        first_ms = now_ms();
    if (fast_)
        link.expect_raw(size);
    char reply[32];
    // For example, 1 MiB gives "DATA00100000".
    snprintf(reply, sizeof reply, "DATA%08" PRIx64, size);
    link.send_reply(reply);
}

// The port's limit is the same `chunk` that is advertised, e.g. 16 MiB is shown as "0x1000000".
BenchBoard::BenchBoard(const std::string& version, uint64_t chunk) : counting_(fastboot(), chunk)
{
    char text[32];
    snprintf(text, sizeof text, "0x%" PRIx64, chunk);
    fastboot().set_var("max-download-size", text);
    fastboot().set_var("version", version);
    set_port(&counting_);
}

devsim::UsbPort boot_port(int index)
{
    devsim::UsbPort port;
    port.location = "3-" + std::to_string(index + 1);
    return port;
}
