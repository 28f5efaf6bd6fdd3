// The firmware stream "firmware.bin": the fastboot conversation that flashing
// the package holds with a device (each host line, then the answer the host
// expects) with the bytes of every download, replayed from the download plan.
#pragma once

#include "release/config/config.h"

#include "core/unique_fd.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The stream being written: straight into its temporary file, the header's
// length field filled in at the end.
class FirmwareStream {
public:
    explicit FirmwareStream(int fd) : fd_(fd) {}

    // A line and its LF.
    void line(std::string_view text);
    void bytes(const void* data, size_t length);
    // The first `size` bytes of the file of `fd`; false after its message.
    bool copy(int fd, uint64_t size);
    // Flushes what is buffered; false after its message.
    bool flush();
    uint64_t size() const { return written_ + buffer_.size(); }
    int fd() const { return fd_; }

private:
    int fd_;
    uint64_t written_ = 0;
    bool failed_ = false;
    std::vector<uint8_t> buffer_;
};

// Records one download exchange of the file of `fd` (all of it) with the
// download limit `limit`; false after its message (a file larger than the
// limit, a read that fails).
bool do_firmware_download_fd(FirmwareStream& stream, int fd, uint64_t limit);

// The record of a "flash" plan entry and its image (null: none): the
// preamble of a "ubi" or "ext4" partition, then one download exchange and
// flash command per piece of the image as sparse images of at most `limit`
// bytes, with `lzma` each sent as its LZMA file when that is at most 80 % of
// it. False after its message.
bool release_firmware_flash(FirmwareStream& stream, const ReleaseConfig& config, const Json::Value& entry,
                            const StoredImage* image, uint64_t limit, bool lzma);

// The firmware stream of the configuration's plan (`downloadJson` and its
// images) with the settings of `generator`, into `out` as a new temporary
// file read from its start; false after its message lines.
bool release_generate_firmware(const ReleaseConfig& config, const Json::Value& generator, UniqueFd& out);
