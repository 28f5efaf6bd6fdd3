/*
 * Builds a map of zip entry names to their sources, then writes it as one archive through
 * ReleaseZipWriter. A source is a borrowed or owned descriptor, a path, or a directory. Adding a
 * name twice is accepted only when both sources are directories or hold the same bytes, which
 * same_source decides by path, by file identity or by content. Packing walks the map in name order
 * and opens path entries only while each is written, so the archive lists its entries in that
 * order.
 */
#include "release/files/zip_pack.h"

#include "release/files/image_io.h"
#include "release/files/zip_writer.h"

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
    // Gives 0 when fstat fails, and the entry then carries that time.
    return fstat(fd, &st) == 0 ? st.st_mtime : 0;
}

UniqueFd open_read_only(const std::string& path)
{
    UniqueFd fd(open_regular_file(path));
    if (!fd.valid())
        printf("error: open file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
    return fd;
}

// The descriptor of a file source: its own, or its path opened into `opened`.
int source_fd(const ZipSourceMap::Source& source, UniqueFd& opened)
{
    // A descriptor source is used as it is. A path is opened here and closed with `opened` when
    // the caller returns; a failed open gives -1 after its message.
    if (source.path.empty())
        return source.fd;
    opened = open_read_only(source.path);
    return opened.get();
}

bool same_source(const ZipSourceMap::Source& a, const ZipSourceMap::Source& b)
{
    // A source with neither a descriptor nor a path is a directory, and it equals only another
    // directory.
    if (a.fd < 0 && a.path.empty())
        return b.fd < 0 && b.path.empty();  // two directories
    if (b.fd < 0 && b.path.empty())
        return false;
    if (!a.path.empty() && a.path == b.path)
        return true;
    UniqueFd opened_a;
    UniqueFd opened_b;
    int fd_a = source_fd(a, opened_a);
    int fd_b = source_fd(b, opened_b);
    // If either open fails, the sources count as different.
    return fd_a >= 0 && fd_b >= 0 && release_same_bytes(fd_a, fd_b);
}

}  // namespace

bool ZipSourceMap::add(const std::string& name, Source source)
{
    // try_emplace moves `source` only when it inserts. On a duplicate, `source` still holds its
    // descriptor and description for the checks below.
    auto [at, added] = entries_.try_emplace(name, std::move(source));
    if (added)
        return true;
    bool same = same_source(at->second, source);
    if (!same)
        printf("error: %s and %s both go into \"%s\" with different contents.\n", at->second.from.c_str(),
               source.from.c_str(), name.c_str());
    // When the new source owns the very descriptor the entry uses, releasing it stops the close at
    // the end of this call from closing the entry's descriptor. Any other owned descriptor in
    // `source` is closed here.
    if (source.fd == at->second.fd)
        source.owned.release();  // the entry holds that descriptor
    return same;
}

bool ZipSourceMap::add_file(const std::string& name, int fd, const std::string& from)
{
    return add(name, {fd, UniqueFd(), {}, from});
}

bool ZipSourceMap::add_file(const std::string& name, UniqueFd fd, const std::string& from)
{
    // The number is read before `fd` is moved into the Source.
    int descriptor = fd.get();
    return add(name, {descriptor, std::move(fd), {}, from});
}

bool ZipSourceMap::add_path(const std::string& name, const std::string& path)
{
    return add(name, {-1, UniqueFd(), path, "file \"" + path + "\""});
}

bool ZipSourceMap::add_directory(const std::string& name)
{
    return add(name, {-1, UniqueFd(), {}, "folder \"" + name + "\""});
}

bool release_zip_pack(int out_fd, const ZipSourceMap& map, bool compress, bool fixed_time, uint32_t alignment,
                      const ZipPathOpener& open_path, uint64_t limit)
{
    ReleaseZipWriter writer(out_fd, compress, alignment, limit);
    // This is computed once, so every entry gets the same stamp.
    time_t first = fixed_time ? release_zip_first_time() : 0;
    for (const auto& [name, source] : map.entries()) {
        bool added;
        if (!source.path.empty()) {
            // The opener learns how much data still fits, so it can refuse a file that would take
            // the archive past its limit before any of it is written.
            UniqueFd fd = open_path ? open_path(source.path, writer.room(name)) : open_read_only(source.path);
            added = fd.valid() && writer.add_descriptor(name, fd.get(), fixed_time ? first : modification_time(fd.get()));
        } else if (source.fd < 0) {
            added = writer.add_directory(name, fixed_time ? first : ::time(nullptr));
        } else {
            added = writer.add_descriptor(name, source.fd, fixed_time ? first : modification_time(source.fd));
        }
        // The first failed entry stops packing; its message has already been printed.
        if (!added)
            return false;
    }
    return writer.finish();
}
