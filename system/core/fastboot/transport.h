// The byte transport under the fastboot protocol.
#pragma once

#include <cstdint>
#include <string>

// Bit 31 of a write length marks bulk data; it is not part of the length.
constexpr uint32_t TRANSPORT_BULK_MARK = 0x80000000u;

class Transport {
public:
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
