// An in-memory link between a host-side Transport and a simulated fastboot
// device served on its own thread. It behaves as the serial link does for
// the download thread: a device silent for longer than the silence time
// while the host waits yields "FAILno response", after which (and after an
// unplug) reads return 0 and writes are dropped.
#pragma once

#include "fastboot/transport.h"
#include "fastboot_device.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace devsim {

class MemoryLink {
public:
    explicit MemoryLink(FastbootDevice& device,
                        std::chrono::milliseconds silence = std::chrono::milliseconds(5000));
    ~MemoryLink();
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    // The host's side; it must not outlive the link.
    std::unique_ptr<Transport> open();
    void unplug();
    bool gone() const;
    // Waits until the device has taken every packet written so far.
    void drain();
    // Every host write length, with its bulk mark.
    std::vector<uint32_t> write_lengths() const;

    int32_t host_read(void* data, uint32_t length);
    int32_t host_write(const void* data, uint32_t length);

private:
    void serve();

    FastbootDevice& device_;
    std::chrono::milliseconds silence_;
    mutable std::mutex mutex_;
    std::condition_variable to_device_;
    std::condition_variable to_host_;
    std::deque<Bytes> inbox_;
    std::deque<std::string> outbox_;
    std::vector<uint32_t> write_lengths_;
    bool gone_ = false;
    bool stopping_ = false;
    bool serving_ = false;
    std::thread worker_;
};

}  // namespace devsim
