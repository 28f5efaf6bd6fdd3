// An output file written beside its final path and renamed over it once
// complete, so that the final path never holds a half-written file.
#pragma once

#include "core/unique_fd.h"

#include <sys/types.h>

#include <string>

class ReleaseOutputFile {
public:
    explicit ReleaseOutputFile(std::string path, mode_t mode = 0644) : path_(std::move(path)), mode_(mode) {}
    ~ReleaseOutputFile();  // removes the file aside unless committed
    ReleaseOutputFile(const ReleaseOutputFile&) = delete;
    ReleaseOutputFile& operator=(const ReleaseOutputFile&) = delete;

    // Creates the new file beside the path (its mode less the umask); false
    // with errno set.
    bool create();
    int fd() const { return fd_.get(); }
    const std::string& aside() const { return aside_; }  // the new file's path
    // Syncs and closes the file, renames it over the path and syncs its
    // folder, so that the path holds the whole file or the earlier one even
    // after a power loss; false with errno set (the file aside is then
    // removed, unless only the folder's sync failed). A folder the file
    // system cannot sync (EINVAL, ENOTSUP) counts as synced.
    bool commit();

    // The call that syncs the folder (fsync); a test puts a failing one in
    // its place. Returns the one it replaces.
    using SyncCall = int (*)(int fd);
    static SyncCall set_folder_sync(SyncCall sync);

private:
    void discard();

    std::string path_;
    std::string aside_;
    mode_t mode_;
    UniqueFd fd_;
};
