/*
 * Low-level file helpers built on POSIX calls: a temporary file that leaves no name behind, a
 * regular-file open that cannot hang on a FIFO, lexical path resolution, and read and write loops
 * that retry interrupted and short transfers. Errors come back as -1, null or false with errno
 * set, except where a line is printed.
 */
#include "core/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string temp_folder()
{
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

int open_unnamed_temp(const std::string& dir)
{
    int fd = -1;
#ifdef O_TMPFILE
    // O_TMPFILE makes a file with no name in dir. Where the kernel or filesystem refuses it, the
    // named fallback below is used.
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    std::string name = dir + "/ovrix_releaseXXXXXX";
    // mkostemp rewrites the XXXXXX in place, so it needs a writable copy of the name.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    fd = mkostemp(buf.data(), O_CLOEXEC);
    // Unlinking at once leaves only the descriptor, so the file vanishes on its last close, as it
    // does with O_TMPFILE.
    if (fd >= 0)
        unlink(buf.data());
    return fd;
}

int refuse_irregular(const std::string& path)
{
    printf("error: \"%s\" is not a regular file.\n", path.c_str());
    errno = EINVAL;
    return -1;
}

}  // namespace

int open_regular_file(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return refuse_irregular(path);
    // Non-blocking, in case the path became a FIFO since.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The descriptor is checked again with fstat, because the path may have changed between stat
    // and open. Once it is known to be regular, O_NONBLOCK is cleared so that later reads block as
    // usual.
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return refuse_irregular(path);
    }
    return fd;
}

int tmpfile_fd()
{
    std::string dir = temp_folder();
    int fd = open_unnamed_temp(dir);
    if (fd < 0)
        fprintf(stderr, "can't create a temporary file in %s: %s\n", dir.c_str(), strerror(errno));
    return fd;
}

std::string absolute_path(const std::string& path)
{
    std::string full = path;
    // A relative path is put after the working folder. If getcwd fails, the path is taken from the
    // root instead.
    if (full.empty() || full[0] != '/') {
        char cwd[REAL_PATH_BUFFER];
        full = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + path;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits on '/', drops empty parts and ".", and lets ".." remove the previous part, never
    // going above the root. With the working folder "/w", "a/../b/./c" gives w, a, then a removed,
    // then b and c: "/w/b/c". The path "/.." gives "/".
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result;
    for (const auto& part : parts)
        result += "/" + part;
    return result.empty() ? "/" : result;
}

char* real_path(const char* path, char* buffer)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    std::string full = absolute_path(path);
    if (full.size() >= REAL_PATH_BUFFER) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The buffer is filled before stat, so it holds the lexical path even when stat fails.
    if (buffer)
        memcpy(buffer, full.c_str(), full.size() + 1);
    struct stat st;
    if (stat(full.c_str(), &st) != 0) {
        // Any other stat error is reported as EIO.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ENAMETOOLONG)
            errno = EIO;
        return nullptr;
    }
    return buffer ? buffer : strdup(full.c_str());
}

bool write_fully(int fd, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        // Interrupted calls are retried. A call that writes nothing is turned into EIO, so errno
        // always says something.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool pread_fully(int fd, void* out, size_t length, int64_t offset)
{
    auto* bytes = static_cast<uint8_t*>(out);
    while (length > 0) {
        // pread leaves the descriptor's own offset alone; the offset is advanced by hand after
        // each partial read.
        ssize_t n = pread(fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        offset += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
