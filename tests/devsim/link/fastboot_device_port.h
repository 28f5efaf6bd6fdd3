// Plugs the simulated fastboot device into the simulated link device: each
// command or data packet goes to it, and its replies go back as frames.
#pragma once

#include "devsim/link/link_device.h"
#include "fastboot_device.h"

namespace devsim {

class FastbootDevicePort : public FastbootPort {
public:
    explicit FastbootDevicePort(FastbootDevice& device) : device_(device) {}

    void on_command(LinkDevice& link, std::string_view command) override
    {
        answer(link, device_.receive(reinterpret_cast<const uint8_t*>(command.data()),
                                     command.size()));
    }
    void on_data(LinkDevice& link, const uint8_t* bytes, size_t length) override
    {
        answer(link, device_.receive(bytes, length));
    }

private:
    static void answer(LinkDevice& link, const std::vector<std::string>& replies)
    {
        for (const std::string& reply : replies)
            link.send_reply(reply);
    }

    FastbootDevice& device_;
};

}  // namespace devsim
