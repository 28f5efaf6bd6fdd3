// Writes the seed inputs of link_receive_fuzz into the folder given: what the
// simulated link device sends to a host that syncs, shakes hands and runs a
// few fastboot exchanges, behind the target's two set-up bytes.
#include "devsim/link/link_device.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using devsim::LinkDevice;
using devsim::LinkDeviceKind;

// Answers the exchanges below as a fastboot device does.
class SeedPort : public devsim::FastbootPort {
public:
    void on_command(LinkDevice& device, std::string_view command) override
    {
        static const uint8_t DATA[] = "fastboot data with ~ and } inside";
        if (command == "download:00000010") {
            device.send_reply("DATA00000010");
        } else if (command == "upload") {
            device.send_reply("DATA00000021");
            device.send_data(DATA, sizeof DATA - 1, false);
            device.send_reply("OKAY");
        } else if (command == "upload:raw") {
            device.send_reply("DATA00000021");
            device.send_data(DATA, sizeof DATA - 1, true);
            device.send_reply("OKAY");
        } else if (command == "getvar:version") {
            device.send_reply("INFOversion follows");
            device.send_reply("OKAY0.5");
        } else {
            device.send_reply("FAILunknown command");
        }
    }
    void on_data(LinkDevice& device, const uint8_t*, size_t) override { device.send_reply("OKAY"); }
};

void host_frame(LinkDevice& device, int type, const std::string& payload, uint64_t& now)
{
    std::vector<uint8_t> frame =
        devsim::encode_frame(type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    device.receive(frame.data(), frame.size(), ++now);
}

// The device's bytes for one whole session of its kind.
std::vector<uint8_t> session_bytes(LinkDeviceKind kind)
{
    SeedPort port;
    LinkDevice device(kind, 1500);
    device.set_port(&port);
    uint64_t now = 0;
    std::vector<uint8_t> bytes;
    const char* boot_text = "boot rom 2022.07.28\r\n";
    bytes.insert(bytes.end(), boot_text, boot_text + 21);
    host_frame(device, 0, kind == LinkDeviceKind::SMUX ? "UOVX" : "UUUU", now);
    if (kind == LinkDeviceKind::SMUX) {
        host_frame(device, 1, std::string("\x07\xd0", 2), now);
        for (const char* command : {"getvar:version", "download:00000010", "upload", "upload:raw", "oem x"})
            host_frame(device, 3, command, now);
        host_frame(device, 4, std::string(16, '\x7e'), now);
    } else {
        host_frame(device, 2, std::string("\x02\x00\x00\x00\x00\x01", 6), now);
    }
    std::vector<uint8_t> out = device.take_output(now + 1000000);
    bytes.insert(bytes.end(), out.begin(), out.end());
    return bytes;
}

bool write_seed(const std::string& path, uint8_t setup, uint8_t step, const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = fputc(setup, file) != EOF && fputc(step, file) != EOF &&
                   fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: link_seeds FOLDER\n");
        return 2;
    }
    // Set-up bits: 0x01 typed frames, bits 1-3 the stage, 0x10 data mode,
    // 0x20 upload, 0x80 USB; the step byte cuts the bytes into deliveries.
    struct Seed {
        LinkDeviceKind kind;
        uint8_t setup;
    };
    const Seed seeds[] = {
        {LinkDeviceKind::SMUX, 0x81},        {LinkDeviceKind::SMUX, 0x83}, {LinkDeviceKind::SMUX, 0x85},
        {LinkDeviceKind::SMUX, 0x85 | 0x10}, {LinkDeviceKind::SMUX, 0x85 | 0x20 | 0x08},
        {LinkDeviceKind::SMUX, 0x05},        {LinkDeviceKind::NETIF, 0x80}, {LinkDeviceKind::NETIF, 0x82},
        {LinkDeviceKind::NETIF, 0x84},
    };
    int n = 0;
    for (const Seed& seed : seeds) {
        std::vector<uint8_t> bytes = session_bytes(seed.kind);
        for (uint8_t step : {0, 6, 96}) {
            std::string path = std::string(argv[1]) + "/seed-" + std::to_string(n++);
            if (!write_seed(path, seed.setup, step, bytes)) {
                perror(path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
