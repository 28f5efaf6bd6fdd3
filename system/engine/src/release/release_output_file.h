// An output file written beside its final path and renamed over it once
// complete, so that the final path never holds a half-written file.
#pragma once

#include <string>

class ReleaseOutputFile {
public:
    explicit ReleaseOutputFile(std::string path) : path_(std::move(path)) {}
    ~ReleaseOutputFile();  // removes the file aside unless committed
    ReleaseOutputFile(const ReleaseOutputFile&) = delete;
    ReleaseOutputFile& operator=(const ReleaseOutputFile&) = delete;

    // Creates the new file beside the path (mode 0644 less the umask); false
    // with errno set.
    bool create();
    int fd() const { return fd_; }
    // Closes the file and renames it over the path; false with errno set
    // (the file aside is then removed).
    bool commit();

private:
    void discard();

    std::string path_;
    std::string aside_;
    int fd_ = -1;
};
