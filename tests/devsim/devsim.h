// The device simulator: USB serial devices presented through umockdev (run
// under umockdev-wrapper). A Device is the far end of a port's pseudo-terminal:
// bytes the engine writes arrive at on_bytes, send() writes to the engine.
// A program that links it also takes its fstatfs() from preload_fstatfs.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace devsim {

// What the port looks like to udev. An empty location makes a serial port
// without a USB device behind it.
struct UsbPort {
    int vendor_id = 0x2ECC;
    int product_id = 0x3017;
    int speed = 480;                      // Mbit/s
    std::string interface_name = "Zaph Usb Boot Port";
    std::string product_name;
    std::string location = "1-1";         // the USB port path
    int serial_type = 4;                  // serial-core type of a port without USB
};

class Device {
public:
    virtual ~Device() = default;

    // Called on the simulator's reader thread for every chunk the engine wrote.
    // The default keeps the bytes for received() and wait_received().
    virtual void on_bytes(const uint8_t* data, size_t size);

    void send(const void* data, size_t size);
    void send(std::string_view text) { send(text.data(), text.size()); }

    std::string received();
    bool wait_received(std::string_view fragment,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

    const std::string& node() const { return node_; }
    const UsbPort& port() const { return port_; }
    bool plugged() const { return master_fd_ >= 0; }

protected:
    void keep(const uint8_t* data, size_t size);

private:
    friend class Testbed;

    UsbPort port_;
    std::string node_;
    std::string tty_syspath_;
    std::string interface_syspath_;
    std::string usb_syspath_;
    std::atomic<int> master_fd_{-1};  // the reader threads send while a test unplugs

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
};

// Answers "AT" with "OK" and notes the two download-mode commands.
class AtModem : public Device {
public:
    void on_bytes(const uint8_t* data, size_t size) override;
    bool wait_download_requested(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::string probe_text_;  // reader thread only
};

class Testbed {
public:
    // The devices' far ends are read by `readers` threads (named
    // "devsim-reader"); devices are dealt to them in turn as they are plugged.
    explicit Testbed(int readers = 1);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // True when the process runs under umockdev-wrapper.
    static bool available();

    // Creates the port (a real udev "add" event) and serves it with `device`.
    void plug(const std::shared_ptr<Device>& device, const UsbPort& port);
    template <typename D = Device>
    std::shared_ptr<D> plug(const UsbPort& port)
    {
        auto device = std::make_shared<D>();
        plug(device, port);
        return device;
    }
    // Sends the "remove" event and takes the port away.
    void unplug(Device& device);

private:
    struct Reader {
        int wake_fd = -1;
        std::map<int, std::shared_ptr<Device>> devices;  // by master descriptor
        std::thread thread;
    };

    void reader_loop(Reader& reader);
    void wake(Reader& reader);

    UMockdevTestbed* testbed_ = nullptr;
    bool stopping_ = false;
    int next_tty_ = 0;
    size_t next_reader_ = 0;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::map<const Device*, Reader*> reader_of_;
};

}  // namespace devsim
