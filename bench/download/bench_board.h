// The far ends of the benchmark's ports: a counter for the raw writers, and
// simulated boards whose fastboot end counts the download data instead of
// keeping it, so that twenty boards flashing a large image hold no copy of it.
#pragma once

#include "devsim/board.h"
#include "devsim/devsim.h"
#include "devsim/link/link_device.h"
#include "fastboot_device.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// The boards' versions: the engine sends framed data to the first, unframed
// data after "DATA" to the second.
constexpr const char* FRAMED_VERSION = "0.4";
constexpr const char* FAST_VERSION = "0.6";

// Milliseconds of the steady clock.
uint64_t now_ms();

// Counts what arrives; the far end of a raw writer.
class CountingDevice : public devsim::Device {
public:
    void on_bytes(const uint8_t*, size_t size) override { received += size; }
    std::atomic<uint64_t> received{0};
};

// The fastboot end of a bench board: commands go to the simulated fastboot
// device, download data is counted. Unframed data follows "DATA" once the
// host enabled fast downloading.
class CountingPort : public devsim::FastbootPort {
public:
    CountingPort(devsim::FastbootDevice& device, uint64_t limit) : device_(device), limit_(limit) {}

    void on_command(devsim::LinkDevice& link, std::string_view command) override;
    void on_data(devsim::LinkDevice& link, const uint8_t*, size_t length) override;

    std::atomic<uint64_t> data_bytes{0};
    // From the first download command to the last byte of data.
    std::atomic<uint64_t> first_ms{0};
    std::atomic<uint64_t> last_ms{0};

private:
    void start_download(devsim::LinkDevice& link, const std::string& size_text);

    devsim::FastbootDevice& device_;
    uint64_t limit_;
    uint64_t expected_ = 0;
    bool fast_ = false;
};

// A simulated board whose fastboot end counts the data; `chunk` is the
// max-download-size it answers.
class BenchBoard : public devsim::Board {
public:
    BenchBoard(const std::string& version, uint64_t chunk);

    uint64_t data_bytes() const { return counting_.data_bytes; }
    uint64_t first_ms() const { return counting_.first_ms; }
    uint64_t last_ms() const { return counting_.last_ms; }

private:
    CountingPort counting_;
};

// The USB port of the benchmark's `index`th board.
devsim::UsbPort boot_port(int index);
