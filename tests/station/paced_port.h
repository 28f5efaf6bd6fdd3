// A simulated board's fastboot end that takes its time over every flash (so
// that a download is still running a while later) and may talk while it
// works (each command answered after some INFO lines, which the engine logs).
// The pause holds the simulator's reader, which serves every board, so all
// boards slow down together.
#pragma once

#include "devsim/link/fastboot_device_port.h"

#include <chrono>
#include <string>
#include <thread>

class PacedPort : public devsim::FastbootPort {
public:
    PacedPort(devsim::FastbootDevice& device, int pause_ms, int info_lines = 0)
        : inner_(device), pause_ms_(pause_ms), info_lines_(info_lines)
    {
    }

    void on_command(devsim::LinkDevice& link, std::string_view command) override
    {
        if (command.substr(0, 6) == "flash:")
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
        for (int i = 0; i < info_lines_; ++i)
            link.send_reply("INFOworking on " + std::string(command) + " (" + std::to_string(i) + ")");
        inner_.on_command(link, command);
    }
    void on_data(devsim::LinkDevice& link, const uint8_t* bytes, size_t length) override
    {
        inner_.on_data(link, bytes, length);
    }

private:
    devsim::FastbootDevicePort inner_;
    int pause_ms_;
    int info_lines_;
};
