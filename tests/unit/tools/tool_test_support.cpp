/*
 * Builds argument vectors from strings, temporary files addressed by their descriptor number as
 * text, and a count of the process's open descriptors.
 */
#include "tool_test_support.h"

#include "core/files.h"

#include <dirent.h>
#include <unistd.h>

ArgVector::ArgVector(std::initializer_list<std::string> args) : texts_(args)
{
    // The pointers point into texts_, which must not be resized afterwards; the trailing null
    // plays the part of argv[argc].
    for (std::string& text : texts_)
        pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

int run_tool(int (*entry)(int, char**), std::initializer_list<std::string> args)
{
    ArgVector vector(args);
    return entry(vector.argc(), vector.argv());
}

TempFile::TempFile(const std::string& contents) : fd_(tmpfile_fd())
{
    // A failed write closes the file and leaves fd_ at -1.
    if (!contents.empty() && write(fd_, contents.data(), contents.size()) < 0)
        close(fd_), fd_ = -1;
    rewind();
}

TempFile::~TempFile()
{
    if (fd_ >= 0)
        close(fd_);
}

void TempFile::rewind() const
{
    lseek(fd_, 0, SEEK_SET);
}

std::string TempFile::contents() const
{
    std::string data;
    char buffer[65536];
    ssize_t got;
    off_t position = 0;
    // pread from offset 0 reads the whole file without moving the descriptor's offset.
    while ((got = pread(fd_, buffer, sizeof buffer, position)) > 0) {
        data.append(buffer, static_cast<size_t>(got));
        position += got;
    }
    return data;
}

int open_descriptor_count()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    // The count leaves out "." and "..", and opendir holds a descriptor of its own.
    return count - 1;  // the directory's own descriptor
}
