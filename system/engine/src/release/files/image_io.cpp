/*
 * Moves image bytes between descriptors through one bounded buffer per call. release_read_pieces
 * reads with pread at explicit offsets and hands each piece to a callback, and copying and
 * comparing are built on it. Writing and filling go through release_write_all. Reads never use or
 * move a descriptor's position, while writes land at the descriptor's own position.
 */
#include "release/files/image_io.h"

#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

bool release_write_all(int fd, const void* data, size_t length)
{
    if (write_fully(fd, data, length))
        return true;
    // write_fully leaves errno set when it fails, so its text names the cause.
    printf("error: writing an image failed: %s\n", strerror(errno));
    return false;
}

bool release_read_pieces(int fd, uint64_t offset, uint64_t length,
                         const std::function<bool(const uint8_t*, size_t)>& take)
{
    bool to_end = length == RELEASE_TO_END;
    // The buffer takes the smaller of the length and one piece, so a short read allocates only
    // what it needs. A length of 0 gives an empty buffer, and the loop below never runs.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(to_end ? RELEASE_IMAGE_PIECE : length,
                                                                      RELEASE_IMAGE_PIECE)));
    while (to_end || length > 0) {
        size_t want = to_end ? piece.size() : static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
        // pread leaves the file position alone, so the offset is tracked here.
        ssize_t n = pread(fd, piece.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            printf("error: reading an image failed: %s\n", strerror(errno));
            return false;
        }
        // A zero read means the file has ended. That is expected when reading to the end;
        // otherwise it is an early end, and `length` still holds the count that is missing.
        if (n == 0) {
            if (to_end)
                return true;
            printf("error: reading an image failed: it ends %llu bytes early\n",
                   static_cast<unsigned long long>(length));
            return false;
        }
        if (!take(piece.data(), static_cast<size_t>(n)))
            return false;
        offset += static_cast<uint64_t>(n);
        // Example: a bounded read of 2.5 MiB takes pieces of 1 MiB, 1 MiB and 0.5 MiB, and
        // `length` then reaches 0.
        if (!to_end)
            length -= static_cast<uint64_t>(n);
    }
    return true;
}

bool release_copy_image(int in, uint64_t offset, uint64_t length, int out)
{
    return release_read_pieces(in, offset, length,
                               [out](const uint8_t* data, size_t n) { return release_write_all(out, data, n); });
}

bool release_fill_image(int fd, uint8_t byte, uint64_t count)
{
    // The buffer is filled once with `byte` and written as often as needed, so 3 MiB takes three 1
    // MiB writes. A count of 0 writes nothing.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(count, RELEASE_IMAGE_PIECE)), byte);
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, piece.size()));
        if (!release_write_all(fd, piece.data(), n))
            return false;
        count -= n;
    }
    return true;
}

bool release_same_bytes(int a, int b)
{
    struct stat sa;
    struct stat sb;
    if (a == b)
        return true;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0)
        return false;
    // Two descriptors of one file hold the same bytes without reading them.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    if (sa.st_size != sb.st_size)
        return false;
    std::vector<uint8_t> other(RELEASE_IMAGE_PIECE);
    uint64_t offset = 0;
    return release_read_pieces(a, 0, static_cast<uint64_t>(sa.st_size), [&](const uint8_t* data, size_t n) {
        // Pieces of `a` never pass RELEASE_IMAGE_PIECE, so `other` can hold the matching stretch
        // of `b`, read at the same running offset.
        bool same = pread_fully(b, other.data(), n, static_cast<int64_t>(offset)) &&
                    std::memcmp(data, other.data(), n) == 0;
        offset += n;
        return same;
    });
}
