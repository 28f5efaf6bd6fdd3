// The configuration files of a release pack: copied from a configuration
// folder, or from the configuration pack the job was given.
#include "release/package/pack.h"

#include "release/config/config_set.h"

#include "core/files.h"
#include "core/unique_fd.h"
#include "core/zip_entry.h"

#include <ziparchive/zip_archive.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Folders whose files the pack writes anew.
constexpr const char* REWRITTEN[] = {"config/product/", "config/template/", "config/partition/"};
// Only names strictly below this folder that do not end in '/' count as key files.
constexpr std::string_view KEY_FOLDER = "config/security/key/";

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Matches a whole relative folder name, trailing slash included: "config/product/" matches, but
// "config/product" does not.
bool is_rewritten(const std::string& relative)
{
    return std::find(std::begin(REWRITTEN), std::end(REWRITTEN), relative) != std::end(REWRITTEN);
}

void note_keys(const std::string& name, ReleasePackCopy& copy)
{
    if (name.size() > KEY_FOLDER.size() && name.compare(0, KEY_FOLDER.size(), KEY_FOLDER) == 0 &&
        name.back() != '/')
        copy.key_files = true;
}

bool add_file(ReleaseZipWriter& writer, const std::string& path, const std::string& name, time_t time)
{
    UniqueFd fd(open_regular_file(path));
    if (!fd.valid()) {
        printf("error: open file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return writer.add_descriptor(name, fd.get(), time);
}

// A folder that cannot be listed or stat'ed adds nothing and still succeeds. The (device, inode)
// set stops link loops and adds a folder reached by two paths only once. A rewritten folder gets
// its own entry, but its contents are skipped. Names are sorted by byte order. stat follows links,
// so entries that vanish, and anything that is neither a folder nor a regular file, are passed
// over.
bool add_folder(ReleaseZipWriter& writer, const std::string& root, const std::string& relative,
                ReleasePackCopy& copy, Visited& visited)
{
    std::string folder = root + "/" + relative;
    struct stat st;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error || stat(folder.c_str(), &st) != 0)
        return true;
    if (!visited.insert({st.st_dev, st.st_ino}).second)
        return true;
    if (!writer.add_directory(relative, st.st_mtime))
        return false;
    if (is_rewritten(relative))
        return true;
    std::vector<std::string> names;
    for (fs::directory_iterator end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // `relative` ends in a slash, so `folder` does too, and joining a name needs no separator.
        std::string path = folder + name;
        if (stat(path.c_str(), &st) != 0)
            continue;
        bool ok = true;
        if (S_ISDIR(st.st_mode)) {
            ok = add_folder(writer, root, relative + name + "/", copy, visited);
        } else if (S_ISREG(st.st_mode)) {
            ok = add_file(writer, path, relative + name, st.st_mtime);
            note_keys(relative + name, copy);
        }
        if (!ok)
            return false;
    }
    return true;
}

// Matches the folder name anywhere in the entry name, as long as more follows it.
// "config/product/" itself is kept, while "config/product/a.json" is skipped.
bool below_rewritten(const std::string& name)
{
    for (const char* folder : REWRITTEN)
        if (name.find(folder) != std::string::npos && name.size() > strlen(folder))
            return true;
    return false;
}

// Zip times are broken-down local time. Setting tm_isdst to -1 lets mktime decide whether daylight
// saving applies.
time_t entry_time(const ZipEntry& entry)
{
    struct tm local = entry.GetModificationTime();
    local.tm_isdst = -1;
    return mktime(&local);
}

// A name ending in '/' is a folder entry. Any other entry's bytes are read from the archive
// through the writer's callback, which prints and returns false when the read fails.
bool copy_entry(ReleaseZipWriter& writer, ZipArchiveHandle archive, PackEntry& item)
{
    time_t time = entry_time(item.entry);
    if (item.name.back() == '/')
        return writer.add_directory(item.name, time);
    using Take = ReleaseZipWriter::Take;
    return writer.add(item.name, item.entry.uncompressed_length, time, [&](const Take& take) {
        std::string error;
        bool read = zip_entry_read(archive, item.entry, take, error);
        if (!read)
            printf("error: reading \"%s\" of the configuration pack failed: %s\n", item.name.c_str(),
                   error.c_str());
        return read;
    });
}

}  // namespace

// A configuration without an archive fails here. Each copied entry must pass release_check_name,
// and key files are noted only after their copy succeeds.
bool release_pack_add_config_entries(ReleaseZipWriter& writer, const ReleaseConfigSet& set, ReleasePackCopy& copy)
{
    std::vector<PackEntry> entries;
    if (!set.archive || !release_pack_entries(set.archive.get(), "config/", "", entries)) {
        printf("error: reading the entries of the configuration pack failed.\n");
        return false;
    }
    for (PackEntry& item : entries) {
        if (below_rewritten(item.name))
            continue;
        if (!release_check_name(item.name) || !copy_entry(writer, set.archive.get(), item))
            return false;
        note_keys(item.name, copy);
    }
    return true;
}

// Each call starts with an empty visited set.
bool release_pack_add_config_dir(ReleaseZipWriter& writer, const std::string& root, const std::string& relative,
                                 ReleasePackCopy& copy)
{
    Visited visited;
    return add_folder(writer, root, relative, copy, visited);
}
