// One zip archive written through libziparchive's writer, every step
// checked: the release package, the release pack, zip file-system images and
// the packages repacked into them. Entry data is streamed, never held whole.
#pragma once

#include <ziparchive/zip_writer.h>

#include "core/unique_fd.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Without zip64 no offset or size of an archive may pass 32 bits.
constexpr uint64_t RELEASE_ZIP_LIMIT = 0xFFFFFFFF;

// Alignments the writer can make: powers of two up to 32 KiB.
bool release_zip_alignment_ok(uint64_t alignment);

// The most data one more entry of a name that long can hold in an archive of
// at most `limit` bytes that holds `held` bytes already; 0 when none.
uint64_t release_zip_entry_room(uint64_t limit, uint64_t held, size_t name_length);
// What an entry of a name that long whose data takes `data_length` bytes in
// the archive adds to it: its local and central headers and its data.
uint64_t release_zip_entry_span(size_t name_length, uint64_t data_length);

// The time whose local date and time are 1980-01-01 00:00:00, the first a zip
// entry can hold: the same entry bytes in every time zone.
time_t release_zip_first_time();

class ReleaseZipWriter {
public:
    // Hands each piece of an entry's data to the function it gets; false
    // stops the entry.
    using Take = std::function<bool(const uint8_t*, size_t)>;
    using Feed = std::function<bool(const Take&)>;

    // Writes into `out` (a new, empty file; the caller keeps its
    // descriptor). `compress` deflates file data; `alignment` (0 for none)
    // aligns each entry's data in the archive; the archive stays within
    // `limit` bytes.
    ReleaseZipWriter(int out, bool compress, uint32_t alignment, uint64_t limit = RELEASE_ZIP_LIMIT);
    ReleaseZipWriter(const ReleaseZipWriter&) = delete;
    ReleaseZipWriter& operator=(const ReleaseZipWriter&) = delete;

    // Each adds one entry; false after a line on the standard error stream.
    bool add_directory(const std::string& name, time_t time);
    // The whole file of `fd`, from its first byte.
    bool add_descriptor(const std::string& name, int fd, time_t time);
    bool add_bytes(const std::string& name, std::string_view bytes, time_t time);
    // `size` bytes that `feed` hands over.
    bool add(const std::string& name, uint64_t size, time_t time, const Feed& feed);

    // Writes the central directory and flushes the file; false after its line.
    bool finish();

    // True when an entry of that name was added; a second one is refused.
    bool has(const std::string& name) const { return names_.count(name) != 0; }
    // The most data an entry of that name can still hold.
    uint64_t room(const std::string& name) const;

private:
    bool start(const std::string& name, uint64_t size, time_t time, bool directory);
    bool finish_entry(const std::string& name);
    bool failed(const char* step, const std::string& name, const char* reason);
    bool failed(const char* step, const std::string& name, int32_t code);
    std::string reason(int32_t code) const;  // of a code of libziparchive's writer

    UniqueFile file_;
    std::optional<ZipWriter> writer_;
    int out_;
    bool compress_;
    uint32_t alignment_;
    uint64_t limit_;
    uint64_t central_ = 0;  // bytes of the central directory so far
    size_t count_ = 0;
    std::set<std::string> names_;
    std::vector<uint8_t> buffer_;  // made at the first file entry, then reused
};
