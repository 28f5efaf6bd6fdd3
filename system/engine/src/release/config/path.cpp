// Files of the release root opened by their relative names, and the rule for
// names that come from a configuration or a pack.
#include "release/config/config_set.h"

#include "common/tool_files.h"
#include "core/files.h"
#include "core/zip_entry.h"
#include "release/files/zip_writer.h"

#include <ziparchive/zip_archive.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool release_name_is_safe(std::string_view name)
{
    // A name passes only when it is non-empty and relative, holds no backslash or NUL, and has no
    // ".." component. For example, "a/../b" fails while "a/..b" passes.
    if (name.empty() || name.front() == '/')
        return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
    // The <= also checks the component after the last slash, including an empty one after a
    // trailing slash; end + 1 then exceeds the size and ends the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool release_check_name(std::string_view name)
{
    if (release_name_is_safe(name))
        return true;
    // Only the text up to the first NUL is shown, since printf would stop there anyway.
    std::string shown(name.substr(0, name.find('\0')));
    printf("error: file name \"%s\" in the configuration is not allowed.\n", shown.c_str());
    return false;
}

bool release_images_in_pack(const ReleaseConfigSet& set)
{
    // image_dir must be root itself or lie below it at a path boundary: with root "/r",
    // "/r/images" passes and "/rx/images" does not.
    return set.zipped && set.image_dir.compare(0, set.root.size(), set.root) == 0 &&
           (set.image_dir.size() == set.root.size() || set.image_dir[set.root.size()] == '/');
}

namespace {

// What the other entries copied out of the pack take in a package.
uint64_t held_beside(const ReleaseConfigSet& set, const std::string& name)
{
    uint64_t held = 0;
    // The entry itself is excluded, so copying the same name again does not count its earlier span
    // twice.
    for (const auto& [copied, span] : set.copied_out)
        if (copied != name)
            held += span;
    return held;
}

// The entry copied into a new temporary file, when a package can still hold
// it: a package's writer bounds an entry by what it wrote before (deflated)
// and the entry's own size.
bool copy_pack_entry(const ReleaseConfigSet& set, const std::string& name, ZipEntry& entry, UniqueFd& fd)
{
    uint64_t room = release_zip_entry_room(set.archive_limit, held_beside(set, name), name.size());
    if (entry.uncompressed_length > room) {
        printf("error: pack entry \"%s\" declares %llu bytes; a package can hold %llu more.\n", name.c_str(),
               static_cast<unsigned long long>(entry.uncompressed_length), static_cast<unsigned long long>(room));
        return false;
    }
    UniqueFd copy(tmpfile_fd());
    if (!copy.valid())
        return false;
    int write_error = 0;
    std::string error;
    bool read = zip_entry_read(set.archive.get(), entry, [&](const uint8_t* data, size_t length) {
        if (write_fully(copy.get(), data, length))
            return true;
        // errno is saved at the failing write so the message reports the write error rather than a
        // later one.
        write_error = errno;
        return false;
    }, error);
    if (write_error != 0)
        printf("error: pack entry \"%s\" cannot be copied into a temporary file: %s.\n", name.c_str(),
               strerror(write_error));
    else if (!read)
        printf("error: pack entry \"%s\" cannot be read: %s.\n", name.c_str(), error.c_str());
    // The copy is rewound so the caller reads it from its start.
    if (!read || lseek(copy.get(), 0, SEEK_SET) != 0)
        return false;
    // The span recorded from the name length and compressed length bounds the room of later
    // copies.
    set.copied_out[name] = release_zip_entry_span(name.size(), entry.compressed_length);
    fd = std::move(copy);
    return true;
}

}  // namespace

bool release_config_path(const ReleaseConfigSet& set, std::string& name, UniqueFd& fd)
{
    if (!release_check_name(name))
        return false;
    if (set.zipped) {
        ZipEntry entry;
        if (!set.archive || FindEntry(set.archive.get(), name, &entry) != 0 || !copy_pack_entry(set, name, entry, fd))
            return false;
        // The name becomes root/name for messages; no file exists at that path.
        name = set.root + "/" + name;
        return true;
    }
    // config_dir/.. is the root, so folder names resolve against the release root just as pack
    // names do.
    std::string full = absolute_path(set.config_dir + "/../" + name);
    UniqueFd opened(open_regular_file(full));
    if (!opened.valid())
        return false;
    name = full;
    fd = std::move(opened);
    return true;
}
