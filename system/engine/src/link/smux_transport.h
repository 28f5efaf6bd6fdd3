// The fastboot transport over the link's typed frames.
#pragma once

#include "fastboot/transport.h"

#include <cstdint>
#include <memory>

class SmuxTransport : public Transport {
public:
    explicit SmuxTransport(int32_t connection_id) : connection_id_(connection_id) {}

    int32_t read(void* data, uint32_t length) override;
    int32_t write(const void* data, uint32_t length) override;
    int32_t close() override;
    int32_t send_disconnect() override;

private:
    int32_t connection_id_;
};

// The link transport of a device's typed frames.
std::unique_ptr<Transport> smux_transport_new(int connection_id);
