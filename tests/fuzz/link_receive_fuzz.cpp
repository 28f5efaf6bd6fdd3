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

void fuzz_write(int id, const void*, size_t length)
{
    link_write_done(id, length);
}

// A port that takes every byte at once.
class FuzzPort final : public PortWriter {
public:
    PortWriteEnd write(const uint8_t*, size_t, PortWaits&) override { return PortWriteEnd::DONE; }
    void wake() override {}
};

std::shared_ptr<PortWriter> fuzz_writer(int)
{
    return std::make_shared<FuzzPort>();
}
void fuzz_id(int) {}
void fuzz_status(int, const std::string&) {}
void fuzz_progress(int, int) {}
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
        .write = fuzz_write,
        .writer = fuzz_writer,
        .disconnect = fuzz_id,
        .set_status = fuzz_status,
        .clear_triggered = fuzz_id,
        .emulate_restart = fuzz_id,
        .progress = fuzz_progress,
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
    link_open(1, params);
    LinkSession* session = link_find(1);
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
        link_receive(1, data + offset, std::min(step, size - offset));
    if (LinkSession* still = link_find(1); still && still->stage == STAGE_RUNNING) {
        if (!still->writer)
            still->writer = fuzz_writer(1);
        smux_write(still, data, size);
    }
    // The same bytes as a frame of the network stack, addressed to this
    // device's MAC and coming from its UDP port.
    if (LinkSession* still = link_find(1); still && still->kind == LINK_NETIF && size >= 56) {
        memcpy(still->device_mac, data, 6);
        still->run.channel.local_port = static_cast<uint16_t>(data[54] << 8 | data[55]);
        still->run.channel.write_limit = 4096;
        netif_to_device(data, size);
        netif_fail_no_response(still);
    }

    bool threaded = link_find(1)->download_running;
    link_close(1);
    while (threaded && !download_done)
        uv_run(&loop, UV_RUN_NOWAIT);
    download_done = false;
    for (int i = 0; i < 4; ++i)
        uv_run(&loop, UV_RUN_NOWAIT);
    return 0;
}
