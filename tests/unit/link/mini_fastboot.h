// A small fastboot end for the simulated link device: versions, downloads
// (framed or raw), uploads, and a failure in the middle of a download.
#pragma once

#include "devsim/link/link_device.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Plays the device side of fastboot for link tests. on_command answers each command through the
// LinkDevice, and on_data collects download bytes into received until the count announced by the
// last download: command is reached or the failure threshold trips. The public fields set the
// replies before commands arrive. expected_ and failed_ carry state from a download: command to
// the data that follows it.
class MiniFastboot : public devsim::FastbootPort {
public:
    std::string version = "0.5";
    std::vector<uint8_t> upload_bytes;
    bool upload_raw = false;
    size_t upload_extra = 0;          // bytes sent beyond the announced count
    size_t fail_download_after = 0;   // 0: never
    std::vector<uint8_t> received;

    void on_command(devsim::LinkDevice& device, std::string_view command) override
    {
        if (command == "getvar:version") {
            device.send_reply("OKAY" + version);
        } else if (command == "enable:fast-download") {
            fast_ = true;
            device.send_reply("OKAY");
        } else if (command.substr(0, 9) == "download:") {
            // The size is hex, so download:00001000 expects 4096 bytes, and text without digits
            // gives 0.
            expected_ = strtoul(std::string(command.substr(9)).c_str(), nullptr, 16);
            received.clear();
            failed_ = false;
            char reply[16];
            snprintf(reply, sizeof reply, "DATA%08zx", expected_);
            device.send_reply(reply);
            // Raw data is asked for only after enable:fast-download, and only while version is
            // exactly "0.6".
            if (fast_ && version == "0.6")
                device.expect_raw(expected_);
        } else if (command == "upload") {
            std::vector<uint8_t> bytes = upload_bytes;
            char reply[16];
            // The count is announced before padding, so the upload_extra bytes of 0x5A appended
            // next go beyond it.
            snprintf(reply, sizeof reply, "DATA%08zx", bytes.size());
            device.send_reply(reply);
            bytes.resize(bytes.size() + upload_extra, 0x5A);
            device.send_data(bytes.data(), bytes.size(), upload_raw);
            device.send_reply("OKAY");
        } else if (command != "disconnect") {
            device.send_reply("OKAY");
        }
    }

    void on_data(devsim::LinkDevice& device, const uint8_t* bytes, size_t length) override
    {
        if (failed_)
            return;
        received.insert(received.end(), bytes, bytes + length);
        // Bytes past the threshold stay in received, and every later delivery is dropped until the
        // next download: command clears failed_.
        if (fail_download_after != 0 && received.size() >= fail_download_after) {
            failed_ = true;
            device.expect_raw(0);
            device.send_reply("FAILflash write error");
            return;
        }
        // Only an exact match answers OKAY: with 16 bytes expected, deliveries of 8 and 8 reply
        // after the second, while 10 and 10 never do.
        if (received.size() == expected_)
            device.send_reply("OKAY");
    }

    bool fast() const { return fast_; }

private:
    size_t expected_ = 0;
    bool fast_ = false;
    bool failed_ = false;
};

inline std::string sha256_hex(const std::vector<uint8_t>& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char byte : digest) {
        snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}
