// A whole simulated board on a umockdev port: the serial link's device side
// with a fastboot device behind it.
#pragma once

#include "devsim/devsim.h"
#include "devsim/link/fastboot_device_port.h"
#include "devsim/link/link_device.h"
#include "fastboot_device.h"

#include <mutex>

namespace devsim {

class Board : public Device {
public:
    explicit Board(LinkDeviceKind kind = LinkDeviceKind::SMUX);

    void on_bytes(const uint8_t* data, size_t size) override;

    FastbootDevice& fastboot() { return fastboot_; }
    // Link faults; change them before the board is plugged.
    LinkDevice& link() { return link_; }
    // True once the link or the fastboot device asked to be unplugged.
    bool wants_unplug();
    // Puts another fastboot end behind the link; before the board is plugged.
    void set_port(FastbootPort* port);

private:
    std::mutex mutex_;
    FastbootDevice fastboot_;
    FastbootDevicePort port_;
    LinkDevice link_;
};

}  // namespace devsim
