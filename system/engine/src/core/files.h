// Temporary files and path helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads exactly `length` bytes at `offset`; false with errno set (EIO when
// the file ends first).
bool pread_fully(int fd, void* out, size_t length, int64_t offset);

// Writes all `length` bytes at the descriptor's offset; false with errno set
// (EIO when nothing more could be written).
bool write_fully(int fd, const void* data, size_t length);

// Opens an existing regular file read-only, a link followed to its target.
// Anything else (a FIFO, a device, a socket, a folder) is refused without
// blocking or being opened: -1 after "error: \"%s\" is not a regular
// file.\n" with errno EINVAL, or -1 with open's errno.
int open_regular_file(const std::string& path);

// A new, empty temporary file (mode 0600) that vanishes when its last
// descriptor is closed; -1 (with a line on stderr) when none can be made.
int tmpfile_fd();

// The absolute form of an existing path, or null with errno set (ENOENT,
// ENOTDIR, EACCES, ENAMETOOLONG, EINVAL, EIO). With a buffer of at least
// REAL_PATH_BUFFER bytes the lexical absolute path is left in it even when the
// path does not exist; without one the result is malloc'ed for the caller.
constexpr size_t REAL_PATH_BUFFER = 4096;
char* real_path(const char* path, char* buffer);

// The absolute form of a path by its text alone ("." and ".." resolved,
// links not followed); the path need not exist.
std::string absolute_path(const std::string& path);
