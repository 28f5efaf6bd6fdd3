// The images of a sign job, and the signature FIP written to its output.
#include "release/release_signing.h"

#include "release/release_images.h"
#include "release/release_json.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t COPY_CHUNK = 1024;
constexpr int TEMP_NAME_TRIES = 100;

// A new file beside `target` (mode 0666 less the umask, as the output itself
// would get); its name in `name`.
UniqueFd create_beside(const std::string& target, std::string& name)
{
    // Names take the form target.part<pid>-<i>. O_EXCL makes an existing name fail with EEXIST,
    // and only that error moves on to the next i. Any other error returns at once with errno set;
    // after 100 taken names the result is invalid and errno is EEXIST.
    for (int i = 0; i < TEMP_NAME_TRIES; ++i) {
        name = target + ".part" + std::to_string(getpid()) + "-" + std::to_string(i);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return UniqueFd(fd);
    }
    return UniqueFd();
}

bool copy_all(int from, int to)
{
    // The copy starts at the beginning of the file whatever the descriptor's offset. EINTR is
    // retried for reads and writes, and a short write resumes where it stopped. End of file
    // returns true; an error, or a write of 0 bytes, returns false.
    if (lseek(from, 0, SEEK_SET) != 0)
        return false;
    char buffer[COPY_CHUNK];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// The whole image at `path`, or nothing new there: written aside, then renamed.
bool write_output(int image, const std::string& path)
{
    std::string temp;
    // An empty path reports ENOENT, since no file is created.
    UniqueFd out = path.empty() ? UniqueFd() : create_beside(path, temp);
    if (!out.valid()) {
        printf("error: create file \"%s\" failed: %s\n", path.c_str(), strerror(path.empty() ? ENOENT : errno));
        return false;
    }
    // fsync runs before the rename so that the renamed file holds the data. errno is saved before
    // close can change it, and a close failure counts only when every earlier step succeeded.
    bool written = copy_all(image, out.get()) && fsync(out.get()) == 0;
    int error = errno;
    if (close(out.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    // On any failure the temporary file is unlinked, so `path` keeps its old content, and the
    // message carries the errno of the first step that failed.
    if (written && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    if (written)
        error = errno;
    unlink(temp.c_str());
    printf("error: write file \"%s\" failed: %s\n", path.c_str(), strerror(error));
    return false;
}

}  // namespace

int release_sign_images(ReleaseConfig& config, const std::string& output)
{
    printf("Processing all images needed ...\n");
    Json::Value commands = release_array(config.doc, "commands");
    for (const Json::Value& command : commands) {
        if (release_text(command, "type") != "image")
            continue;
        // Each "image" command is generated at depth 1; the first failure ends the job before
        // anything is written.
        if (release_generate_image(release_text(command, "name"), config, 1) < 0)
            return -1;
    }
    printf("Done.\n");
    int result = 0;
    // Iterates the document's own entries, so removing "fd" there marks the descriptor as closed.
    // Each FIP image is closed whether or not its write succeeded, and one failure still lets the
    // others be tried.
    for (Json::Value& entry : config.doc["images"]) {
        if (!release_has(entry, "fd") || release_text(entry, "format") != "fip")
            continue;
        int fd = static_cast<int>(release_int(entry, "fd"));
        if (!write_output(fd, output))
            result = -1;
        close(fd);
        entry.removeMember("fd");
    }
    if (result == 0)
        printf("Sign image successfully!\n");
    return result;
}
