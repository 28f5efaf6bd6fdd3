// Arbitrary device bytes into the frame decoder and the receive dispatch of
// a session in any kind and stage, then the send path with the same bytes.
#include "link/link_internal.h"
#include "link/link_layer.h"
#include "link/link_session.h"
#include "link/smux.h"

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

uv_loop_t loop;
uint64_t fake_now = 1000000;
std::atomic<bool> download_done{false};

// A port that takes every byte at once.
class FuzzPort final : public PortWriter {
public:
    PortWriteEnd write(const uint8_t*, size_t, PortWaits&) override { return PortWriteEnd::DONE; }
    void wake() override {}
};

// The device's side: drops every write at once and asks nothing.
class FuzzDevice final : public LinkPort {
public:
    int id() const override { return 1; }
    bool write(const void*, size_t) override { return false; }
    std::shared_ptr<PortWriter> writer() override { return std::make_shared<FuzzPort>(); }
    void disconnect() override {}
    void set_status(const std::string&) override {}
    void clear_triggered() override {}
    void emulate_restart() override {}
    void report_progress(int) override {}
};

FuzzDevice fuzz_device;

bool fuzz_describe(int, std::string& path, std::string&)
{
    path = "fuzz";
    return true;
}
void fuzz_log(int, const std::string&) {}
LinkRunOutcome fuzz_download(const LinkRun&)
{
    download_done = true;
    return {};
}
uint64_t fuzz_now()
{
    return fake_now;
}

void setup()
{
    uv_loop_init(&loop);
    const LinkHooks hooks{
        .describe = fuzz_describe,
        .log = fuzz_log,
        .download_main = fuzz_download,
        .now_ms = fuzz_now,
    };
    link_layer_init(&loop, hooks);
    link_layer_start(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 2)
        return 0;
    uint8_t setup_bits = data[0];
    size_t step = 1 + data[1] % 97;
    data += 2;
    size -= 2;

    LinkOpenParams params;
    params.is_usb = setup_bits & 0x80;
    LinkSession* session = link_open(fuzz_device, params);
    session->kind = setup_bits & 1 ? LINK_SMUX : LINK_NETIF;
    session->stage = static_cast<LinkStage>((setup_bits >> 1) % 5);
    session->data_mode = setup_bits & 0x10;
    session->upload = setup_bits & 0x20;
    session->remaining_data = (setup_bits & 0x40) ? 100000 : 3000;
    if (setup_bits & 0x08) {
        session->version_code = 4;
        session->fast_download = true;
    }
    fake_now += 2000;  // past the ready deadline

    for (size_t offset = 0; offset < size; offset += step)
        link_receive(*session, data + offset, std::min(step, size - offset));
    if (session->stage == STAGE_RUNNING) {
        if (!session->writer)
            session->writer = fuzz_device.writer();
        smux_write(session, data, size);
    }
    // The same bytes as a frame of the network stack, addressed to this
    // device's MAC and coming from its UDP port, carrying its session or
    // matched by its MAC.
    if (session->kind == LINK_NETIF && size >= 56) {
        memcpy(session->device_mac, data, 6);
        session->run.channel.local_port = static_cast<uint16_t>(data[54] << 8 | data[55]);
        session->run.channel.write_limit = 4096;
        netif_to_device(data, size, step % 2 ? session : nullptr);
        netif_fail_no_response(session);
    }

    bool threaded = session->download_running;
    link_close(*session);
    while (threaded && !download_done)
        uv_run(&loop, UV_RUN_NOWAIT);
    download_done = false;
    for (int i = 0; i < 4; ++i)
        uv_run(&loop, UV_RUN_NOWAIT);
    return 0;
}
