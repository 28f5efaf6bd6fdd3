// Entries of zip archives from outside, read with their method and declared
// sizes checked before anything is allocated, inflation stopped at the
// declared size and every entry's bytes checked against its CRC-32. The
// archive may be opened from a file or from memory.
#pragma once

#include <ziparchive/zip_archive.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Hands each piece of an entry's bytes on; false stops the entry.
using ZipEntryTake = std::function<bool(const uint8_t*, size_t)>;

// Why the entry cannot be read, judged from its headers alone: a method other
// than stored and deflate, data outside the archive, or a declared size its
// compressed data cannot give (stored: the same; deflated: at most deflate's
// largest expansion). Empty when it can be read; the text follows the entry's
// name.
std::string zip_entry_refusal(ZipArchiveHandle archive, const ZipEntry& entry);

// True when zip_entry_refusal finds nothing.
bool zip_entry_sizes_fit(ZipArchiveHandle archive, const ZipEntry& entry);

// Streams the entry's bytes to `take`: refused first as zip_entry_refusal
// says, never more than its declared size, then their CRC-32 checked. False
// with the reason in `error` (a text to follow the entry's name).
bool zip_entry_read(ZipArchiveHandle archive, ZipEntry& entry, const ZipEntryTake& take, std::string& error);

// The same into `fd` at its current offset; a failed write is the reason.
// With `cancelled`, asked before each piece, a true answer ends the read
// with the reason "cancelled".
bool zip_entry_read_to_fd(ZipArchiveHandle archive, ZipEntry& entry, int fd, std::string& error,
                          bool (*cancelled)() = nullptr);
