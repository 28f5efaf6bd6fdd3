// Zip archives written from a map of entry names to their sources: the
// release package and the zip file-system image.
#pragma once

#include "core/unique_fd.h"
#include "release/files/zip_writer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// The entries of an archive by name, in byte order of the names (a name
// comes before the longer names it begins). A file entry's data is its
// descriptor's whole file, or the file at a path, opened only while it is
// packed; a directory entry has none. Descriptors handed over are closed
// with the map, the others stay with their owner.
//
// A name holds one source: adding a name already present keeps the entry
// when the new source is the same file or holds the same bytes, and fails
// otherwise, with a line naming what each came from (`from`, such as
// "image \"boot\""). A descriptor handed over that is not kept is closed.
class ZipSourceMap {
public:
    struct Source {
        int fd = -1;       // -1: a directory entry, or a path
        UniqueFd owned;    // the descriptor when the map holds it
        std::string path;  // not empty: a file opened while packed
        std::string from;
    };

    ZipSourceMap() = default;
    ZipSourceMap(const ZipSourceMap&) = delete;
    ZipSourceMap& operator=(const ZipSourceMap&) = delete;

    // A descriptor that stays with its owner.
    bool add_file(const std::string& name, int fd, const std::string& from);
    // A descriptor the map holds.
    bool add_file(const std::string& name, UniqueFd fd, const std::string& from);
    bool add_path(const std::string& name, const std::string& path);
    bool add_directory(const std::string& name);

    const std::map<std::string, Source>& entries() const { return entries_; }

private:
    bool add(const std::string& name, Source source);

    std::map<std::string, Source> entries_;
};

// Opens the file of a path entry for packing, which may hold at most `room`
// bytes of data; invalid after its message.
using ZipPathOpener = std::function<UniqueFd(const std::string& path, uint64_t room)>;

// Writes the archive of `map` into `out_fd`, an empty file (the caller keeps
// its descriptor). `compress` deflates the file data, else it is stored;
// with `fixed_time` every entry carries the first time a zip entry can hold
// (1980-01-01 00:00 local), else a file entry its file's modification time
// and a directory entry the current time; `alignment` (a power of two, 0 for
// none) aligns each entry's data in the archive, which stays within `limit`
// bytes. Path entries are opened by `open_path` (read-only as they are when
// it is empty). False after a line on the standard error stream; the output
// then holds an unfinished archive.
bool release_zip_pack(int out_fd, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment,
                      const ZipPathOpener& open_path = {}, uint64_t limit = RELEASE_ZIP_LIMIT);
