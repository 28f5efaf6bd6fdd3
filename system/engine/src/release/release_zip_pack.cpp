/*
 * Keeps the entries of an archive by name and writes them through ReleaseZipWriter. ZipSourceMap
 * holds each name's source: an open descriptor (owned or not), a path to open when the entry is
 * written, or neither for a directory. Replacing a name releases its old source and closes it when
 * owned. release_zip_pack walks the map in name order, opens each path source only while its entry
 * is written, and stops at the first entry that fails.
 */
#include "release/release_zip_pack.h"

#include "release/release_zip_writer.h"

#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

time_t modification_time(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

UniqueFd open_read_only(const std::string& path)
{
    UniqueFd fd(open_regular_file(path));
    if (!fd.valid())
        printf("error: open file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
    return fd;
}

}  // namespace

ZipSourceMap::~ZipSourceMap()
{
    for (auto& [name, source] : entries_)
        release(source);
}

void ZipSourceMap::release(Source& source)
{
    if (source.owned && source.fd >= 0)
        close(source.fd);
    // Resetting to the default leaves fd -1 and no path, which reads as a directory.
    source = {};
}

void ZipSourceMap::add_file(const std::string& name, int fd, bool owned)
{
    Source& source = entries_[name];
    // Re-adding the same descriptor does not close it first: add_file("a", 5, true) called twice
    // keeps descriptor 5 open.
    if (source.fd != fd)
        release(source);
    source = {fd, owned, {}};
}

void ZipSourceMap::add_path(const std::string& name, const std::string& path)
{
    Source& source = entries_[name];
    release(source);
    source.path = path;
}

void ZipSourceMap::add_directory(const std::string& name)
{
    release(entries_[name]);
}

bool release_zip_pack(int out_fd, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment,
                      const ZipPathOpener& open_path)
{
    ReleaseZipWriter writer(out_fd, compress, alignment);
    // With fixed_time, every entry gets the one time taken here.
    time_t first = fixed_time ? release_zip_first_time() : 0;
    for (const auto& [name, source] : map.entries()) {
        bool added;
        if (!source.path.empty()) {
            // A path is opened just for its entry and is closed when `fd` goes out of scope; a
            // caller's opener replaces the default.
            UniqueFd fd = open_path ? open_path(source.path) : open_read_only(source.path);
            added = fd.valid() && writer.add_descriptor(name, fd.get(), fixed_time ? first : modification_time(fd.get()));
        } else if (source.fd < 0) {
            added = writer.add_directory(name, fixed_time ? first : ::time(nullptr));
        } else {
            added = writer.add_descriptor(name, source.fd, fixed_time ? first : modification_time(source.fd));
        }
        if (!added)
            return false;
    }
    return writer.finish();
}
