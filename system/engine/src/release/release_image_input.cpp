// Input images: from the image folder (or a version sub-folder), from the
// pack, or from an explicit path.
#include "release/release_images.h"

#include "release/release_json.h"
#include "release/release_variant.h"

#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The entry's own version-bootrom takes precedence over values.version-bootrom.
std::string bootrom_version(const Json::Value& entry, const ReleaseConfig& config)
{
    if (release_has(entry, "version-bootrom"))
        return release_text(entry, "version-bootrom");
    return release_text(release_member(config.doc, "values"), "version-bootrom");
}

// Without `path`: images/<version>/<image>, then images/<image>. Leaves the
// pack's descriptor in `fd`, or the file to open in `path`.
bool locate_in_image_folder(const Json::Value& entry, ReleaseConfig& config, std::string& path, int& fd)
{
    std::string image = release_text(entry, "image");
    std::string version = bootrom_version(entry, config);
    // Both names are checked before they are joined into paths. An empty version skips its check.
    if (!release_check_name(image) || (!version.empty() && !release_check_name(version)))
        return false;
    if (release_images_in_pack(config.set)) {
        path = "images/" + version + "/" + image;
        fd = release_config_path(config.set, path);
        if (fd < 0) {
            path = "images/" + image;
            // If the versioned name fails, the plain name is tried, and path keeps the last name
            // tried for the message.
            fd = release_config_path(config.set, path);
        }
        if (fd < 0)
            printf("error: open raw image \"%s\" failed.\n", path.c_str());
        return fd >= 0;
    }
    path = config.set.image_dir + "/" + version + "/" + image;
    // Here the existence check only picks the path; the open, and its failure message, happen in
    // release_open_input_image.
    if (!file_exists(path))
        path = config.set.image_dir + "/" + image;
    path = absolute_path(path);
    return true;
}

// With `path`: the host's path as it is; a configuration's name inside the
// pack or the release folder.
bool locate_by_path(const Json::Value& entry, ReleaseConfig& config, std::string& path, int& fd)
{
    path = release_text(entry, "path");
    // A path already marked as resolved is used as it is, without the name check.
    if (release_flag(entry, RELEASE_PATH_RESOLVED))
        return true;
    if (!release_check_name(path))
        return false;
    if (config.set.zipped) {
        std::string name = path;
        fd = release_config_path(config.set, path);
        // The message shows the path as configured, from the copy taken before the call.
        if (fd < 0)
            printf("error: open raw image \"%s\" failed.\n", name.c_str());
        return fd >= 0;
    }
    path = absolute_path(config.set.root + "/" + path);
    return true;
}

}  // namespace

std::string release_indent(int depth)
{
    // Two spaces per level: depth 2 gives four spaces, and zero or negative depth gives none.
    return std::string(depth > 0 ? 2 * static_cast<size_t>(depth) : 0, ' ');
}

int release_open_input_image(const Json::Value& entry, ReleaseConfig& config, int depth)
{
    std::string name = release_text(entry, "name");
    std::string path;
    int fd = -1;
    bool located = release_has(entry, "path") ? locate_by_path(entry, config, path, fd)
                                              : locate_in_image_folder(entry, config, path, fd);
    if (!located)
        return -1;
    std::string indent = release_indent(depth);
    printf("%sOpening image \"%s\" from \"%s\" ...\n", indent.c_str(), name.c_str(), path.c_str());
    // Only the pack routes set fd; every other route opens the located path here.
    if (fd < 0)
        fd = open_regular_file(path);
    if (fd < 0)
        printf("%serror: open raw image \"%s\" failed.\n", indent.c_str(), name.c_str());
    return fd;
}
