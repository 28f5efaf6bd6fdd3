// Zip archives written from open descriptors through libziparchive's writer:
// the release package and the zip file-system image.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The entries of an archive by name, in byte order of the names (a name
// comes before the longer names it begins). A file entry's data is its
// descriptor's whole file; a directory entry has none. Descriptors added as
// owned are closed with the map, the others stay with their owner.
class ZipSourceMap {
public:
    struct Source {
        int fd = -1;  // -1: a directory entry
        bool owned = false;
    };

    ZipSourceMap() = default;
    ~ZipSourceMap();
    ZipSourceMap(const ZipSourceMap&) = delete;
    ZipSourceMap& operator=(const ZipSourceMap&) = delete;

    // A name already present takes the new source.
    void add_file(const std::string& name, int fd, bool owned);
    void add_directory(const std::string& name);

    const std::map<std::string, Source>& entries() const { return entries_; }

private:
    void release(Source& source);

    std::map<std::string, Source> entries_;
};

// Writes the archive of `map` into `out_fd`, an empty file (the caller keeps
// its descriptor). `compress` deflates the file data, else it is
// stored; with `fixed_time` every entry carries time 0, else a file entry its
// file's modification time and a directory entry the current time;
// `alignment` (a power of two, 0 for none) aligns each entry's data in the
// archive. Data is streamed, never held whole. False after a line on the
// standard error stream; the output then holds an unfinished archive.
bool release_zip_pack(int out_fd, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment);
