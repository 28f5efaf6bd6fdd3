// The device side of the serial link for tests and the demo: sync tokens,
// the handshake of both link kinds and typed frames, over a plain byte
// stream (bytes in, bytes out), with fault knobs. Its own frame codec is
// written independently of the engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

enum class LinkDeviceKind { SMUX, NETIF };
enum class DeviceStage { SYNC, RUNNING };

// One frame of the link; bytes outside frames are kept as type -1.
struct LinkFrame {
    int type = 0;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode_frame(int type, const uint8_t* payload, size_t length);

// Byte-at-a-time frame reader.
class FrameReader {
public:
    // Returns true when `frame` holds a frame that has just closed.
    bool feed(uint8_t byte, LinkFrame& frame);
    // Takes bytes up to and including the flag that closes a frame; `closed`
    // tells whether `frame` then holds it. Returns the bytes taken.
    size_t feed(const uint8_t* bytes, size_t length, LinkFrame& frame, bool& closed);

private:
    enum { READ_IDLE, READ_FRAME, READ_ESCAPE } state_ = READ_IDLE;
    LinkFrame current_;
};

class LinkDevice;

// The device's fastboot end, plugged in by a fastboot simulator.
class FastbootPort {
public:
    virtual ~FastbootPort() = default;
    virtual void on_command(LinkDevice& device, std::string_view command) = 0;
    virtual void on_data(LinkDevice& device, const uint8_t* bytes, size_t length) = 0;
};

// Faults on the bytes the device sends to the host.
struct LinkFaults {
    double drop_rate = 0;       // share of bytes dropped
    double corrupt_rate = 0;    // share of bytes with one bit flipped
    uint64_t delay_ms = 0;      // every byte is held this long
    uint32_t seed = 1;
};

class LinkDevice {
public:
    explicit LinkDevice(LinkDeviceKind kind, uint16_t max_frame_payload = 2000);

    // Bytes from the host.
    void receive(const uint8_t* bytes, size_t length, uint64_t now_ms);
    // Bytes for the host whose time has come.
    std::vector<uint8_t> take_output(uint64_t now_ms);

    // For the fastboot end.
    void send_frame(int type, const uint8_t* payload, size_t length);
    void send_reply(std::string_view reply);
    // Upload data: type-4 frames of at most 1999 bytes, or a type-6 count and raw bytes.
    void send_data(const uint8_t* bytes, size_t length, bool raw);
    // Bytes outside frames (boot text, or anything a test wants on the line).
    void send_raw(const uint8_t* bytes, size_t length);
    // The next `count` bytes from the host are unframed data.
    void expect_raw(size_t count) { raw_expected_ = count; }

    void set_port(FastbootPort* port) { port_ = port; }
    // LINK_NETIF: untyped frames from the host once running.
    void set_ethernet_hook(std::function<void(LinkDevice&, const uint8_t*, size_t)> hook)
    {
        ethernet_hook_ = std::move(hook);
    }
    // LINK_NETIF: typed-1 frames from the host once running (bulk data).
    void set_bulk_hook(std::function<void(LinkDevice&, const uint8_t*, size_t)> hook)
    {
        bulk_hook_ = std::move(hook);
    }
    void set_mac(const uint8_t mac[6]);
    const uint8_t* mac() const { return mac_; }

    LinkFaults& faults() { return faults_; }
    // A silent device neither answers nor sends.
    void set_silent(bool silent) { silent_ = silent; }
    // The device asks to be unplugged when the condition first holds.
    void unplug_when(std::function<bool(const LinkDevice&)> condition)
    {
        unplug_condition_ = std::move(condition);
    }
    bool unplug_due() const { return unplugged_; }
    // The device falls silent when the condition first holds (checked as
    // data arrives).
    void silent_when(std::function<bool(const LinkDevice&)> condition)
    {
        silent_condition_ = std::move(condition);
    }

    DeviceStage stage() const { return stage_; }
    uint16_t host_frame_payload() const { return host_frame_payload_; }
    const uint8_t* host_mac() const { return host_mac_; }
    const std::vector<std::string>& commands() const { return commands_; }
    // Payload sizes of the host's type-4 frames, in order.
    const std::vector<size_t>& data_frame_sizes() const { return data_frame_sizes_; }
    uint64_t data_bytes_received() const { return data_bytes_; }
    // Lone flags between frames seen from the host.
    size_t tokens_seen() const { return tokens_seen_; }

private:
    void handle_frame(const LinkFrame& frame);
    void handle_sync_token(const LinkFrame& frame);
    void deliver_data(const uint8_t* bytes, size_t length);
    void queue_output(const std::vector<uint8_t>& bytes);
    void check_conditions();

    LinkDeviceKind kind_;
    uint16_t max_frame_payload_;
    DeviceStage stage_ = DeviceStage::SYNC;
    FrameReader reader_;
    LinkFrame frame_;  // the frame just closed; its buffer is reused
    FastbootPort* port_ = nullptr;
    std::function<void(LinkDevice&, const uint8_t*, size_t)> ethernet_hook_;
    std::function<void(LinkDevice&, const uint8_t*, size_t)> bulk_hook_;
    std::function<bool(const LinkDevice&)> unplug_condition_;
    std::function<bool(const LinkDevice&)> silent_condition_;
    bool unplugged_ = false;
    bool silent_ = false;
    LinkFaults faults_;
    std::mt19937 random_{1};
    bool random_seeded_ = false;
    uint64_t now_ms_ = 0;
    std::deque<std::pair<uint64_t, uint8_t>> output_;
    size_t raw_expected_ = 0;
    uint16_t host_frame_payload_ = 0;
    uint8_t mac_[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    uint8_t host_mac_[6]{};
    std::vector<std::string> commands_;
    std::vector<size_t> data_frame_sizes_;
    uint64_t data_bytes_ = 0;
    size_t tokens_seen_ = 0;
};

}  // namespace devsim
