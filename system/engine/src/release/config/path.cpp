// Files of the release root opened by their relative names, and the rule for
// names that come from a configuration or a pack.
#include "release/config/config_set.h"

#include "common/tool_files.h"
#include "core/files.h"
#include "core/zip_entry.h"

#include <ziparchive/zip_archive.h>

#include <unistd.h>

#include <cstdio>

bool release_name_is_safe(std::string_view name)
{
    if (name.empty() || name.front() == '/')
        return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    size_t start = 0;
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
    std::string shown(name.substr(0, name.find('\0')));
    printf("error: file name \"%s\" in the configuration is not allowed.\n", shown.c_str());
    return false;
}

bool release_images_in_pack(const ReleaseConfigSet& set)
{
    return set.zipped && set.image_dir.compare(0, set.root.size(), set.root) == 0 &&
           (set.image_dir.size() == set.root.size() || set.image_dir[set.root.size()] == '/');
}

bool release_config_path(const ReleaseConfigSet& set, std::string& name, UniqueFd& fd)
{
    if (!release_check_name(name))
        return false;
    if (set.zipped) {
        ZipEntry entry;
        if (!set.archive || FindEntry(set.archive.get(), name, &entry) != 0)
            return false;
        UniqueFd copy(tmpfile_fd());
        if (!copy.valid())
            return false;
        std::string error;
        bool read = zip_entry_read(set.archive.get(), entry, [&copy](const uint8_t* data, size_t length) {
            return write_fully(copy.get(), data, length);
        }, error);
        if (!read) {
            printf("error: pack entry \"%s\" cannot be read: %s.\n", name.c_str(), error.c_str());
            return false;
        }
        if (lseek(copy.get(), 0, SEEK_SET) != 0)
            return false;
        name = set.root + "/" + name;
        fd = std::move(copy);
        return true;
    }
    std::string full = absolute_path(set.config_dir + "/../" + name);
    UniqueFd opened(open_regular_file(full));
    if (!opened.valid())
        return false;
    name = full;
    fd = std::move(opened);
    return true;
}
