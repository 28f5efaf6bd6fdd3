// Outputs written beside their path and renamed over it, with the folder's
// sync failing as file systems make it fail.
#include "release/package/output_file.h"
#include "support/release_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

int sync_error = 0;

int failing_sync(int)
{
    errno = sync_error;
    return -1;
}

// The folder sync replaced while the object lives.
struct FailingFolderSync {
    explicit FailingFolderSync(int error) : previous(ReleaseOutputFile::set_folder_sync(failing_sync))
    {
        sync_error = error;
    }
    ~FailingFolderSync() { ReleaseOutputFile::set_folder_sync(previous); }
    ReleaseOutputFile::SyncCall previous;
};

TEST(ReleaseOutputFile, AFolderThatCannotBeSyncedCountsAsSyncedOtherSyncErrorsFail)
{
    const struct {
        int error;
        bool committed;
    } cases[] = {{EINVAL, true}, {ENOTSUP, true}, {EIO, false}, {ENOSPC, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strerror(c.error));
        ReleaseTree tree;
        tree.write("out/release.zip", "the previous package");
        std::string path = tree.path("out/release.zip");
        ReleaseOutputFile output(path);
        ASSERT_TRUE(output.create());
        ASSERT_EQ(write(output.fd(), "the new package", 15), 15);
        {
            FailingFolderSync sync(c.error);
            errno = 0;
            EXPECT_EQ(output.commit(), c.committed);
            if (!c.committed) {
                EXPECT_EQ(errno, c.error);
            }
        }
        EXPECT_EQ(read_file_bytes(path), "the new package");  // renamed before the folder's sync
        EXPECT_EQ(std::distance(fs::directory_iterator(tree.path("out")), fs::directory_iterator()), 1);
    }
}

}  // namespace
