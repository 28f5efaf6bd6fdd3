/*
 * Checks a zip entry's headers, then streams its contents through ProcessZipEntryContents into
 * take_piece. take_piece caps the byte count at the declared size and chains a CRC-32 before
 * passing each piece on. zip_entry_read turns the reader's final state into one reason.
 * zip_entry_read_to_fd wraps it with a writer that can be cancelled.
 */
#include "core/zip_entry.h"

#include "core/files.h"

#include <libdeflate.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The largest expansion deflate can reach, with room for stream overhead.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;
// Added once: 10 bytes of compressed data may declare at most 10 * 1032 + 64 = 10384.
constexpr uint64_t DEFLATE_SLACK = 64;

// Shared with take_piece through the cookie. read never exceeds declared, which keeps the
// subtraction there from wrapping.
struct EntryReader {
    const ZipEntryTake& take;
    uint64_t declared;
    uint64_t read = 0;
    uint32_t crc = 0;
    // Set only when a piece would pass the declared size.
    bool too_long = false;
};

bool take_piece(const uint8_t* bytes, size_t length, void* cookie)
{
    auto& reader = *static_cast<EntryReader*>(cookie);
    if (length > reader.declared - reader.read) {
        reader.too_long = true;
        return false;
    }
    reader.read += length;
    // Chained from 0 over the pieces, so the final value covers every byte read.
    reader.crc = libdeflate_crc32(reader.crc, bytes, length);
    return reader.take(bytes, length);
}

bool lies_in_archive(ZipArchiveHandle archive, const ZipEntry& entry)
{
    int64_t archive_size = GetArchiveInfo(archive).archive_size;
    // offset <= archive_size is tested first, so archive_size - offset is never negative before
    // the cast.
    return entry.offset >= 0 && archive_size >= 0 && entry.offset <= archive_size &&
           entry.compressed_length <= static_cast<uint64_t>(archive_size - entry.offset);
}

}  // namespace

std::string zip_entry_refusal(ZipArchiveHandle archive, const ZipEntry& entry)
{
    if (entry.method != kCompressStored && entry.method != kCompressDeflated)
        return "its compression method " + std::to_string(entry.method) + " is neither stored nor deflate";
    if (!lies_in_archive(archive, entry))
        return "its declared sizes do not fit the archive";
    bool fits = entry.method == kCompressStored
                    ? entry.uncompressed_length == entry.compressed_length
                    : entry.uncompressed_length <= uint64_t{entry.compressed_length} * DEFLATE_MAX_RATIO + DEFLATE_SLACK;
    return fits ? std::string() : "its declared sizes do not fit the archive";
}

bool zip_entry_sizes_fit(ZipArchiveHandle archive, const ZipEntry& entry)
{
    return zip_entry_refusal(archive, entry).empty();
}

bool zip_entry_read(ZipArchiveHandle archive, ZipEntry& entry, const ZipEntryTake& take, std::string& error)
{
    error = zip_entry_refusal(archive, entry);
    if (!error.empty())
        return false;
    EntryReader reader{take, entry.uncompressed_length};
    int32_t status = ProcessZipEntryContents(archive, &entry, take_piece, &reader);
    // Checked before status, so an entry stopped for length reports that rather than whatever
    // status came back.
    if (reader.too_long) {
        error = "its data is longer than its declared " + std::to_string(reader.declared) + " bytes";
        return false;
    }
    if (status != 0) {
        error = ErrorCodeString(status);
        return false;
    }
    // Catches data that ended before the declared size.
    if (reader.read != reader.declared) {
        error = "its data is " + std::to_string(reader.read) + " bytes, not " + std::to_string(reader.declared);
        return false;
    }
    // Compared only once the full declared length has arrived.
    if (reader.crc != entry.crc32) {
        char text[96];
        snprintf(text, sizeof text, "its bytes do not match their CRC-32 (0x%08x, read 0x%08x)", entry.crc32,
                 reader.crc);
        error = text;
        return false;
    }
    return true;
}

bool zip_entry_read_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& error,
                          bool (*cancelled)())
{
    int write_error = 0;
    bool stopped = false;
    // Cancellation is asked before each piece is written, and errno is saved right after a failed
    // write.
    bool read = zip_entry_read(archive, entry, [&](const uint8_t* bytes, size_t length) {
        if (cancelled && cancelled()) {
            stopped = true;
            return false;
        }
        if (write_fully(fd, bytes, length))
            return true;
        write_error = errno;
        return false;
    }, error);
    // Either cause replaces whatever text zip_entry_read left in error.
    if (stopped)
        error = "cancelled";
    else if (write_error != 0)
        error = std::string("cannot write it: ") + strerror(write_error);
    return read;
}
