// The firmware stream's file and its download exchanges.
#include "release/firmware/firmware.h"

#include "release/files/image_io.h"

#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

std::string hex8(uint64_t value)
{
    char text[24];
    // Gives at least eight lowercase hex digits: 4096 becomes "00001000", and values above 32 bits
    // get more digits.
    snprintf(text, sizeof text, "%08" PRIx64, value);
    return text;
}

}  // namespace

void FirmwareStream::line(std::string_view text)
{
    bytes(text.data(), text.size());
    bytes("\n", 1);
}

void FirmwareStream::bytes(const void* data, size_t length)
{
    const auto* at = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), at, at + length);
    // flush's result is dropped here; failed_ keeps the failure for later flush calls to report.
    if (buffer_.size() >= RELEASE_IMAGE_PIECE)
        flush();
}

bool FirmwareStream::flush()
{
    // Once failed_ is set, nothing more is written, but every later call still drains the buffer
    // and returns false.
    if (!failed_ && !buffer_.empty() && !write_fully(fd_, buffer_.data(), buffer_.size())) {
        printf("error: writing the firmware stream failed: %s\n", strerror(errno));
        failed_ = true;
    }
    // Counts bytes even after a failed write, so size() keeps the stream's logical length.
    written_ += buffer_.size();
    buffer_.clear();
    return !failed_;
}

bool FirmwareStream::copy(int fd, uint64_t size)
{
    // Lets an earlier write failure stop the copy before anything is read.
    if (!flush())
        return false;
    return release_read_pieces(fd, 0, size, [this](const uint8_t* data, size_t length) {
        bytes(data, length);
        // Each chunk is flushed as it arrives, so the buffer holds about one chunk at a time; the
        // result goes back to release_read_pieces.
        return flush();
    });
}

bool do_firmware_download_fd(FirmwareStream& stream, int fd, uint64_t limit)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        printf("error: reading an image failed: %s\n", strerror(errno));
        return false;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    // A file exactly at the limit is accepted.
    if (limit < size) {
        printf("error: file size is too large than max download size\n");
        return false;
    }
    // The host asks for the limit and gets it back, announces the size, the device answers DATA
    // with the same size, the raw bytes follow, then an empty line and OKAY.
    stream.line("getvar:max-download-size");
    stream.line("OKAY\t" + hex8(limit));
    stream.line("download:" + hex8(size));
    stream.line("DATA" + hex8(size));
    if (!stream.copy(fd, size))
        return false;
    stream.line("");
    stream.line("OKAY");
    return true;
}
