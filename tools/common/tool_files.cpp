/*
 * Turns decimal descriptor text into a close-on-exec duplicate descriptor, or into a stdio stream
 * on such a duplicate, and leaves the named descriptor open.
 */
#include "common/tool_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

int fd_from_text(const char* text)
{
    if (!text || !*text)
        return -1;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        // Checked after each digit, so long never overflows; for example, "2147483648" fails.
        if (value > INT_MAX)
            return -1;
    }
    return static_cast<int>(value);
}

UniqueFd dup_fd_text(const char* text)
{
    int fd = fd_from_text(text);
    if (fd < 0) {
        errno = EBADF;
        return UniqueFd();
    }
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

UniqueFile open_fd_stream(const char* text, const char* mode)
{
    UniqueFd fd = dup_fd_text(text);
    if (!fd.valid())
        return UniqueFile();
    FILE* stream = fdopen(fd.get(), mode);
    // On success the stream owns the duplicate; on failure fd closes it.
    if (stream)
        fd.release();
    return UniqueFile(stream);
}
