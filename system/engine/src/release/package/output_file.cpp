/*
 * Creates a uniquely named hidden file beside the target with O_EXCL and lets the caller write
 * through fd(). On commit it syncs, closes and renames the file over the target, then syncs the
 * folder. discard, which both create and the destructor run, unlinks any file still aside. aside_
 * is cleared once the rename is done, so the later destructor leaves the committed file in place.
 * The folder sync call is one pointer for the whole process, and set_folder_sync swaps it.
 */
#include "release/package/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace {

ReleaseOutputFile::SyncCall folder_sync = fsync;

// ".<name>.<random>" in the folder of `path`.
std::string aside_name(const std::string& path)
{
    static std::atomic<uint64_t> counter{0};
    uint64_t random = ++counter;
    // When getrandom falls short, the counter value serves instead; a clash then fails with
    // EEXIST, and create tries up to 16 names.
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = counter;  // EEXIST makes the caller try the next one
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[24];
    // For "out/a.zip" this gives "out/.a.zip." followed by 16 hex digits.
    snprintf(suffix, sizeof suffix, ".%016" PRIx64, random);
    return folder + "." + name + suffix;
}

// The rename made durable: the folder of `path` synced, unless its file
// system cannot sync a folder. False with errno set.
bool sync_folder(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    bool synced = folder_sync(fd.get()) == 0 || errno == EINVAL || errno == ENOTSUP;
    // errno is saved first, because closing the folder descriptor may change it.
    int error = errno;
    fd.reset();
    errno = error;
    return synced;
}

}  // namespace

ReleaseOutputFile::~ReleaseOutputFile()
{
    discard();
}

ReleaseOutputFile::SyncCall ReleaseOutputFile::set_folder_sync(SyncCall sync)
{
    SyncCall previous = folder_sync;
    folder_sync = sync;
    return previous;
}

bool ReleaseOutputFile::create()
{
    discard();
    if (path_.empty() || path_.back() == '/') {
        errno = EISDIR;
        return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        aside_ = aside_name(path_);
        fd_.reset(open(aside_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_));
        if (fd_.valid())
            return true;
        if (errno != EEXIST)
            break;
    }
    aside_.clear();
    return false;
}

bool ReleaseOutputFile::commit()
{
    bool synced = fsync(fd_.get()) == 0;
    int error = errno;
    if (close(fd_.release()) != 0 || !synced || rename(aside_.c_str(), path_.c_str()) != 0) {
        // When fsync failed, close still runs but the rename is skipped, and fsync's errno is the
        // one reported.
        if (synced)
            error = errno;
        discard();
        errno = error;
        return false;
    }
    // Cleared before the folder sync, so that a failed folder sync leaves the renamed file in
    // place.
    aside_.clear();
    return sync_folder(path_);
}

void ReleaseOutputFile::discard()
{
    fd_.reset();
    if (!aside_.empty())
        unlink(aside_.c_str());
    aside_.clear();
}
