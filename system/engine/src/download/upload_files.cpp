/*
 * Opens the device's upload folder once and creates or reads every file relative to its descriptor
 * with O_NOFOLLOW, so a symlink as the last component is refused. Upload.files maps each file name
 * to what it is written for. upload_claim_table_files must run before anything is written, so that
 * a clash fails the upload while no file has yet been touched. upload_fail prints a message and
 * also records it as the fastboot error.
 */
#include "download/upload_files.h"

#include "fastboot/util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Only the owner can read or write the files.
constexpr mode_t DUMP_MODE = 0600;

// An existing path must be a directory. A mkdir that loses a race (EEXIST) is accepted, and the
// final stat decides.
bool make_folder(const std::string& path)
{
    struct stat info{};
    if (stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    fprintf(stderr, "'%s' directory does not existed, create it.\n", path.c_str());
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

UniqueFd UploadFolder::create(const std::string& name) const
{
    // O_TRUNC means a file left from an earlier run is overwritten from zero.
    return UniqueFd(openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, DUMP_MODE));
}

UniqueFd UploadFolder::open_read(const std::string& name) const
{
    return UniqueFd(openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

int upload_fail(const char* format, ...)
{
    // Messages are cut to 1023 characters.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fputs(text, stderr);
    size_t length = strlen(text);
    // Trailing newlines are stripped only for the fastboot error; stderr gets the text as
    // formatted.
    while (length > 0 && text[length - 1] == '\n')
        text[--length] = '\0';
    fastboot_set_error("%s", text);
    return -1;
}

int upload_open_folder(const UploadPlace& place, UniqueFd& fd)
{
    // The "upload" folder is made first, so that its sub-folder can be made below it.
    if (!make_folder(UPLOAD_FOLDER) || !make_folder(place.device_folder))
        return upload_fail("error while trying to create '%s' directory.\n", UPLOAD_FOLDER);
    fd.reset(open(place.device_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return upload_fail("error while trying to create '%s' directory.\n", UPLOAD_FOLDER);
    return 0;
}

std::string upload_file_name(const std::string& name, const std::string& type)
{
    return name + "." + type;
}

std::string upload_claim(Upload& upload, const std::string& name, const std::string& what)
{
    // emplace keeps an existing entry, so the first claimant stays recorded and the earlier `what`
    // is returned.
    auto [found, added] = upload.files.emplace(name, what);
    return added ? std::string() : found->second;
}

bool upload_claim_file(Upload& upload, const std::string& name, const std::string& what)
{
    std::string taken = upload_claim(upload, name, what);
    if (!taken.empty())
        upload_fail("'%s' would be written for both %s and %s, abort.\n", (upload.prefix + name).c_str(),
                    taken.c_str(), what.c_str());
    return taken.empty();
}

bool upload_claim_table_files(Upload& upload, const std::vector<UploadEntry>& entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        const UploadEntry& entry = entries[i];
        // Example: a partition "boot" of type "img" whose vsize differs from its size claims
        // "boot.img" twice, and the second claim fails the upload.
        bool written = upload_read_back(entries, i) || upload_is_partition(entry);
        if (written && !upload_claim_file(upload, upload_file_name(entry.name, entry.type), upload_described(entry)))
            return false;
        if (upload_is_partition(entry) && upload_has_image_file(entry) &&
            !upload_claim_file(upload, upload_file_name(entry.name, "img"), "the image in " + upload_described(entry)))
            return false;
    }
    return true;
}
