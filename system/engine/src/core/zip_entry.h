// Entries of zip archives from outside, read with their declared sizes
// checked before anything is allocated, inflation stopped at the declared
// size and every entry's bytes checked against its CRC-32.
#pragma once

#include <ziparchive/zip_archive.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Hands each piece of an entry's bytes on; false stops the entry.
using ZipEntryTake = std::function<bool(const uint8_t*, size_t)>;

// True when the entry's data lies inside the archive and its declared size
// is one its compressed data can give (stored: the same; deflated: at most
// deflate's largest expansion).
bool zip_entry_sizes_fit(ZipArchiveHandle archive, const ZipEntry& entry);

// Streams the entry's bytes to `take`: its sizes checked first, never more
// than its declared size, then their CRC-32. False with the reason in
// `error` (a text to follow the entry's name).
bool zip_entry_read(ZipArchiveHandle archive, ZipEntry& entry, const ZipEntryTake& take, std::string& error);
