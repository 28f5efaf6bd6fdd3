// The byte transport under the fastboot protocol; the thread that opened a
// transport is the one that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Bit 31 of a write length marks bulk data; it is not part of the length.
constexpr uint32_t TRANSPORT_BULK_MARK = 0x80000000u;

// The reason a read fails when the device sent more than was asked for.
constexpr char TRANSPORT_TOO_MUCH_DATA[] = "receive overflow, target sent too much fastboot data";

// What the fastboot layer knows of the device behind a transport; set by the
// one who opens it.
struct TransportContext {
    // The device sits on a USB link: sparse data goes out bulk-marked.
    bool usb_link = false;
    // Receives the percentages of the device's "PROG" replies; none: dropped.
    std::function<void(int percent)> progress;
    // Fastboot over UDP: an answer is awaited factor x 500 ms, and a data
    // exchange allows 3600 / factor attempts.
    int timing_factor = 3;
};

class Transport {
public:
    TransportContext context;

    virtual ~Transport() = default;
    // Up to `length` bytes of the next message or data; the count, or -1.
    virtual int32_t read(void* data, uint32_t length) = 0;
    // The length written (without the bulk mark), or -1.
    virtual int32_t write(const void* data, uint32_t length) = 0;
    virtual int32_t close() = 0;
    // Tells the device the host leaves, without waiting for an answer.
    virtual int32_t send_disconnect() = 0;
    // Why the last read or write failed, when the transport knows better
    // than errno; empty otherwise.
    virtual std::string failure() const { return {}; }
};
