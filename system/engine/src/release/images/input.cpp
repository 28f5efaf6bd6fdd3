// Input images: from the image folder (or a version sub-folder), from the
// pack, or from an explicit path.
#include "release/images/images.h"

#include "release/config/json.h"
#include "release/config/variant.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string bootrom_version(const Json::Value& entry, const ReleaseConfig& config)
{
    if (release_has(entry, "version-bootrom"))
        return release_text(entry, "version-bootrom");
    return release_text(release_member(config.doc, "values"), "version-bootrom");
}

// Without `path`: images/<version>/<image>, then images/<image>. Leaves the
// pack's descriptor in `fd`, or the file to open in `path`; its name in a
// release pack in `pack_name`.
bool locate_in_image_folder(const Json::Value& entry, ReleaseConfig& config, std::string& path, UniqueFd& fd,
                            std::string& pack_name)
{
    std::string image = release_text(entry, "image");
    std::string version = bootrom_version(entry, config);
    if (!release_check_name(image) || (!version.empty() && !release_check_name(version)))
        return false;
    if (release_images_in_pack(config.set)) {
        path = "images/" + version + "/" + image;
        pack_name = path;
        if (release_config_path(config.set, path, fd))
            return true;
        path = "images/" + image;
        pack_name = path;
        if (release_config_path(config.set, path, fd))
            return true;
        printf("error: open raw image \"%s\" failed.\n", path.c_str());
        return false;
    }
    std::string relative = version + "/" + image;
    if (version.empty() || !file_exists(config.set.image_dir + "/" + relative))
        relative = image;
    pack_name = "images/" + relative;
    path = absolute_path(config.set.image_dir + "/" + relative);
    return true;
}

// A host's path in a release pack: its name below the image folder or the
// release root when it lies there, else images/<image>.
std::string pack_name_of_host_path(const ReleaseConfig& config, const Json::Value& entry, const std::string& path)
{
    std::string full = absolute_path(path);
    for (const std::string* folder : {&config.set.image_dir, &config.set.root}) {
        std::string below = absolute_path(*folder) + "/";
        if (full.size() > below.size() && full.compare(0, below.size(), below) == 0)
            return (folder == &config.set.image_dir ? "images/" : "") + full.substr(below.size());
    }
    return "images/" + release_text(entry, "image");
}

// With `path`: the host's path as it is; a configuration's name inside the
// pack or the release folder, and the same name in a release pack.
bool locate_by_path(const Json::Value& entry, ReleaseConfig& config, std::string& path, UniqueFd& fd,
                    std::string& pack_name)
{
    path = release_text(entry, "path");
    if (release_flag(entry, RELEASE_PATH_RESOLVED)) {
        pack_name = pack_name_of_host_path(config, entry, path);
        return true;
    }
    if (!release_check_name(path))
        return false;
    pack_name = path;
    if (config.set.zipped) {
        std::string name = path;
        if (release_config_path(config.set, path, fd))
            return true;
        printf("error: open raw image \"%s\" failed.\n", name.c_str());
        return false;
    }
    path = absolute_path(config.set.root + "/" + path);
    return true;
}

}  // namespace

bool release_open_input_image(const Json::Value& entry, ReleaseConfig& config, int depth, UniqueFd& fd)
{
    std::string name = release_text(entry, "name");
    std::string path;
    std::string pack_name;
    UniqueFd opened;
    bool located = release_has(entry, "path") ? locate_by_path(entry, config, path, opened, pack_name)
                                              : locate_in_image_folder(entry, config, path, opened, pack_name);
    if (!located)
        return false;
    std::string indent = release_indent(depth);
    printf("%sOpening image \"%s\" from \"%s\" ...\n", indent.c_str(), name.c_str(), path.c_str());
    if (!opened.valid())
        opened.reset(open_regular_file(path));
    if (!opened.valid()) {
        printf("%serror: open raw image \"%s\" failed.\n", indent.c_str(), name.c_str());
        return false;
    }
    config.pack_names[name] = pack_name;
    fd = std::move(opened);
    return true;
}
