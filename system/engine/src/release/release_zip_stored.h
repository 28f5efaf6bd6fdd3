// Zip archives whose entries are stored, not compressed, all with the same
// fixed time (1980-01-01 00:00) and with their data aligned: written from
// descriptors, from files, and from other zip archives, piece by piece.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct ZipSource {
    enum class Kind { directory, descriptor, file };
    Kind kind = Kind::directory;
    int fd = -1;       // descriptor: read from offset 0 to its end, left open
    std::string path;  // file: opened while packed; a ".hap" package is repacked stored first
};

// Entry names to their sources, in the byte order of the names (the order of
// the archive). Directory names end with "/".
using ZipSourceMap = std::map<std::string, ZipSource>;

// Alignments the writer can make: powers of two up to 32 KiB.
bool release_zip_alignment_ok(uint64_t alignment);

// Writes the archive of `map` into `out` (a new, empty file). False after
// its message lines.
bool release_zip_pack_stored(int out, const ZipSourceMap& map, uint32_t alignment);

// Rewrites the zip archive read from `in` (taken over and closed) into `out`
// with every entry stored, and every folder above an entry as an entry of
// its own. `path` names the archive in messages. False after its message
// (a file that is no zip archive, an entry name that climbs out).
bool release_zip_repack_stored(int in, int out, uint32_t alignment, const std::string& path);
