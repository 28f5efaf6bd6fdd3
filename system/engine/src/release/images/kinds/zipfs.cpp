// Zip file-system images: member images at the archive's root and the files
// of a folder tree, all stored, for the device to read as a file system.
#include "release/images/kinds/kinds.h"

#include "release/config/json.h"
#include "release/config/size.h"
#include "release/files/zip_pack.h"
#include "release/files/zip_repack.h"
#include "release/files/zip_writer.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr uint64_t DEFAULT_ALIGNMENT = 4;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The canonical form of an existing path (links resolved), or "".
std::string canonical_path(const std::string& path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// A tree walk below one folder. Links are followed only to files inside the
// folder; other links are skipped with a line.
class TreeWalk {
public:
    TreeWalk(ZipSourceMap& map, std::string folder, std::string indent)
        : map_(map), folder_(std::move(folder)), canonical_(canonical_path(folder_)), indent_(std::move(indent))
    {
    }

    // False when a name of the tree is a member image's with other bytes.
    bool add(const std::string& prefix)
    {
        std::unique_ptr<DIR, DirCloser> dir(opendir((folder_ + "/" + prefix).c_str()));
        if (!dir)
            return true;
        while (const dirent* item = readdir(dir.get())) {
            std::string name = item->d_name;
            if (name != "." && name != ".." && !add_item(prefix, name))
                return false;
        }
        return true;
    }

private:
    bool add_item(const std::string& prefix, const std::string& name)
    {
        std::string full = folder_ + "/" + prefix + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            return true;
        if (S_ISLNK(st.st_mode) && !follow_link(full, st))
            return true;
        if (S_ISDIR(st.st_mode))
            return map_.add_directory(prefix + name + "/") && add(prefix + name + "/");
        return !S_ISREG(st.st_mode) || map_.add_path(prefix + name, full);
    }

    // True (with the target's status) for a link to a file inside the folder.
    bool follow_link(const std::string& full, struct stat& st)
    {
        std::string target = canonical_path(full);
        std::string below = canonical_ == "/" ? canonical_ : canonical_ + "/";
        bool inside = target == canonical_ || target.rfind(below, 0) == 0;
        const char* why = target.empty()                                         ? "its target is missing"
                          : !inside                                              ? "it points outside the folder"
                          : stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ? "it is not a link to a file"
                                                                                 : nullptr;
        if (why)
            printf("%s  Skipping link \"%s\": %s.\n", indent_.c_str(), full.c_str(), why);
        return !why;
    }

    ZipSourceMap& map_;
    std::string folder_;
    std::string canonical_;
    std::string indent_;
};

// A file of a folder: a ".hap" package repacked stored when it is a zip
// archive that fits `room`, any other file (and a package that is not) as it is.
UniqueFd open_tree_file(const std::string& path, uint32_t alignment, uint64_t room)
{
    UniqueFd fd(open_regular_file(path));
    if (!fd.valid()) {
        printf("error: open file \"%s\" failed: %s\n", path.c_str(), strerror(errno));
        return fd;
    }
    constexpr std::string_view PACKAGE = ".hap";
    if (path.size() < PACKAGE.size() || path.compare(path.size() - PACKAGE.size(), PACKAGE.size(), PACKAGE) != 0)
        return fd;
    UniqueFd repacked(tmpfile_fd());
    if (!repacked.valid())
        return fd;
    UniqueFd copy(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));  // the reader takes it over
    if (copy.valid() && release_zip_repack_stored(std::move(copy), repacked.get(), alignment, room, path))
        return repacked;
    return fd;
}

// The folder whose tree is added: `path` when there is one, else `root`.
// A host's path (a custom value) is taken as it is; a configuration's name
// is a folder of the release root. Empty when the tree is not read.
bool tree_folder(const Json::Value& zipfs, const ImageJob& job, std::string& folder)
{
    folder.clear();
    bool has_path = release_has(zipfs, "path");
    std::string name = release_text(zipfs, has_path ? "path" : "root");
    if (has_path && release_flag(zipfs, RELEASE_PATH_RESOLVED)) {
        folder = absolute_path(name);
        return true;
    }
    if (!release_check_name(name))
        return false;
    const ReleaseConfigSet& root = job.release_root();
    if (root.zipped)
        job.print(1, "warning: folder \"%s\" is not read from a release pack; no files added.\n", name.c_str());
    else
        folder = absolute_path(root.root + "/" + name);
    return true;
}

// The member images at the archive's root, under their file names.
bool add_members(const ImageJob& job, const Json::Value& members, ZipSourceMap& map)
{
    for (const Json::Value& member : members) {
        std::string name = release_text(member, "image");
        std::optional<ImageFile> image = job.image(name);
        if (!image || !release_check_name(image->file) ||
            !map.add_file(image->file, image->fd, "image \"" + name + "\""))
            return false;
    }
    return true;
}

}  // namespace

bool write_zipfs_image(ImageJob& job)
{
    const Json::Value& zipfs = release_object(job.entry(), "zipfs");
    uint64_t alignment = release_size(zipfs, "align");
    if (alignment == 0)
        alignment = DEFAULT_ALIGNMENT;
    if (!release_zip_alignment_ok(alignment)) {
        job.print(0, "error: zipfs alignment \"%s\" is not a power of two up to 32KiB.\n",
                  release_text(zipfs, "align").c_str());
        return false;
    }
    const Json::Value& members = release_array(zipfs, "images");
    ZipSourceMap map;
    if (!job.make_members(members) || !add_members(job, members, map))
        return false;
    if (release_has(zipfs, "root")) {
        std::string folder;
        if (!tree_folder(zipfs, job, folder))
            return false;
        if (!folder.empty()) {
            std::string indent = release_indent(job.depth() + 1);
            job.print(1, "Adding files from directory \"%s\" ...\n", folder.c_str());
            if (!TreeWalk(map, folder, indent).add(""))
                return false;
            job.print(1, "Done.\n");
        }
    }
    auto align = static_cast<uint32_t>(alignment);
    return release_zip_pack(job.out(), map, false, true, align,
                            [align](const std::string& path, uint64_t room) {
                                return open_tree_file(path, align, room);
                            });
}
