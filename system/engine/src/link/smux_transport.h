// The fastboot transport over the link's typed frames.
#pragma once

#include "fastboot/transport.h"
#include "link/link_run.h"

#include <cstdint>
#include <memory>

// Download thread. Reads and writes go straight to the run's session, which
// outlives the transport (link_run.h).
class SmuxTransport : public Transport {
public:
    explicit SmuxTransport(const LinkRun& run) : session_(*run.session) {}

    int32_t read(void* data, uint32_t length) override;
    int32_t write(const void* data, uint32_t length) override;
    int32_t close() override;
    int32_t send_disconnect() override;

private:
    LinkSession& session_;
};

// The link transport of a run over the typed frames.
std::unique_ptr<Transport> smux_transport_new(const LinkRun& run);
