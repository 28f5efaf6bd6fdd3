// The fastboot protocol on the download thread, over the link, to the
// simulated fastboot device plugged into the simulated link device.
#include "unit/link/link_harness.h"
#include "unit/link/mini_fastboot.h"

#include "fastboot/fastboot.h"
#include "link/smux_transport.h"
#include "devsim/link/fastboot_device_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace {

using devsim::FastbootDevicePort;

TEST(FastbootOverLink, FlashesAnImageThroughTheLink)
{
    devsim::FastbootDevice fastboot;
    fastboot.set_var("version", "0.5");
    fastboot.set_var("max-download-size", "0x1000000");
    FastbootDevicePort port(fastboot);
    // An SMUX link device with the fastboot device as its port, so the link carries fastboot
    // traffic.
    devsim::LinkDevice device(devsim::LinkDeviceKind::SMUX, 1800);
    device.set_port(&port);

    // Five MiB and 333 bytes of seeded random data, so the image is the same each run and its size
    // is no whole number of KiB.
    std::vector<uint8_t> image(5 * 1024 * 1024 + 333);
    std::mt19937 random(21);
    for (uint8_t& byte : image)
        byte = static_cast<uint8_t>(random());

    std::atomic<bool> done{false};
    std::string version;
    int download_result = -1;
    int flash_result = -1;
    LinkOpenParams params;
    params.is_usb = true;
    params.high_speed = true;
    LinkHarness h;
    // Runs on the download thread once the link is up; done is set only after all three commands
    // return.
    h.download = [&](const LinkRun& run) {
        SmuxTransport transport(run);
        fastboot_getvar(transport, "version", version);
        download_result = fastboot_download(transport, image.data(), image.size());
        flash_result = fastboot_command(transport, "flash:system");
        done = true;
        return LinkRunOutcome{};
    };
    h.plug(device, params);
    // The link opens only after its ready delay, so the clock is moved past it.
    h.advance(LINK_READY_DELAY_MS);
    ASSERT_TRUE(h.wait_until([&] { return done.load(); }, 60000));
    EXPECT_EQ(version, "0.5");
    EXPECT_EQ(download_result, 0);
    EXPECT_EQ(flash_result, 0);
    // The device's partitions are read under the harness lock, which the pump also holds while it
    // draws output from the devices.
    std::lock_guard guard(h.lock());
    auto partitions = fastboot.partitions();
    ASSERT_EQ(partitions.count("system"), 1u);
    EXPECT_EQ(sha256_hex(partitions["system"]), sha256_hex(image));
}

}  // namespace
