// Plugs the simulated fastboot device into the simulated link device: each
// command or data packet goes to it, and its replies go back as frames. Once
// the host has enabled fast downloading, the data after "DATA" comes unframed.
#pragma once

#include "devsim/link/link_device.h"
#include "fastboot_device.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace devsim {

class FastbootDevicePort : public FastbootPort {
public:
    explicit FastbootDevicePort(FastbootDevice& device) : device_(device) {}

    void on_command(LinkDevice& link, std::string_view command) override
    {
        std::vector<std::string> replies =
            device_.receive(reinterpret_cast<const uint8_t*>(command.data()), command.size());
        std::string last = replies.empty() ? std::string() : replies.back();
        if (command == "enable:fast-download" && last.rfind("OKAY", 0) == 0)
            fast_ = true;
        if (fast_ && last.rfind("DATA", 0) == 0)
            link.expect_raw(static_cast<size_t>(strtoull(last.c_str() + 4, nullptr, 16)));
        answer(link, replies);
    }
    void on_data(LinkDevice& link, const uint8_t* bytes, size_t length) override
    {
        answer(link, device_.receive(bytes, length));
    }
    // Upload data goes unframed after a type-6 count instead of in frames.
    void set_raw_upload(bool raw) { raw_upload_ = raw; }

private:
    void answer(LinkDevice& link, const std::vector<std::string>& replies)
    {
        for (const std::string& reply : replies) {
            link.send_reply(reply);
            if (reply.rfind("DATA", 0) == 0 && device_.has_upload()) {
                std::vector<uint8_t> data = device_.take_upload();
                link.send_data(data.data(), data.size(), raw_upload_);
            }
        }
    }

    FastbootDevice& device_;
    bool fast_ = false;
    bool raw_upload_ = false;
};

}  // namespace devsim
