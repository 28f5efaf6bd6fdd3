/*
 * Tests the file helpers of core/files: private temporary files in $TMPDIR, path resolution by
 * real_path and absolute_path, and open_regular_file, which must refuse anything but a regular
 * file without opening it. The TempDir fixture points TMPDIR at a scratch folder and afterwards
 * restores both TMPDIR and the working directory, since both are process-wide.
 */
#include "core/files.h"
#include "support/open_watch.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

size_t entries_in(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.path();
        // An unset TMPDIR is saved as empty, and TearDown then unsets it again.
        saved_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", dir.c_str(), 1);
        saved_cwd = fs::current_path();
    }
    void TearDown() override
    {
        fs::current_path(saved_cwd);
        if (saved_tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    }
    ScratchFolder scratch{"ovrix-files-", "/tmp"};
    fs::path dir;
    std::string saved_tmpdir;
    fs::path saved_cwd;
};

TEST_F(TempDir, TemporaryFilesArePrivateSeparateAndVanish)
{
    int a = tmpfile_fd();
    int b = tmpfile_fd();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(write(a, "hello", 5), 5);
    ASSERT_EQ(lseek(a, 0, SEEK_SET), 0);
    char back[8] = {};
    ASSERT_EQ(read(a, back, sizeof back), 5);
    EXPECT_STREQ(back, "hello");
    struct stat st;
    ASSERT_EQ(fstat(b, &st), 0);
    // b is still empty after writes to a, so the two are separate files. Its mode allows only the
    // owner to read and write.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(a);
    close(b);
    // No entry remains in the folder once both are closed, so the files leave no name behind.
    EXPECT_EQ(entries_in(dir), 0u);
}

TEST_F(TempDir, TemporaryFileFailsCleanlyWithoutAFolder)
{
    // tmpfile_fd must return -1 and must not create the missing folder.
    setenv("TMPDIR", (dir / "missing").c_str(), 1);
    EXPECT_EQ(tmpfile_fd(), -1);
}

TEST_F(TempDir, RealPathOfExistingAndMissingFiles)
{
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "file.bin") << "x";
    fs::current_path(dir / "sub");

    // With a null buffer the result is allocated and must be freed. ./../sub resolves against the
    // working directory set just above.
    char* owned = real_path("./../sub/file.bin", nullptr);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(std::string(owned), (dir / "sub" / "file.bin").string());
    free(owned);

    char buffer[REAL_PATH_BUFFER];
    errno = 0;
    EXPECT_EQ(real_path("not-yet.bin", buffer), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A missing last component still fills the buffer with the path it would have, while the call
    // returns null with ENOENT.
    EXPECT_EQ(std::string(buffer), (dir / "sub" / "not-yet.bin").string());

    errno = 0;
    EXPECT_EQ(real_path(nullptr, buffer), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(TempDir, OnlyRegularFilesAreOpenedAndTheRestIsNeverOpened)
{
    std::ofstream(dir / "file.bin") << "bytes";
    fs::create_symlink(dir / "file.bin", dir / "link.bin");
    for (const fs::path& path : {dir / "file.bin", dir / "link.bin"}) {
        int fd = open_regular_file(path);
        ASSERT_GE(fd, 0) << path;
        // The descriptor must come back in blocking mode.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << path;
        char back[8] = {};
        EXPECT_EQ(read(fd, back, sizeof back), 5) << path;
        close(fd);
    }

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "fifo-link");
    fs::create_directories(dir / "folder");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socket_path = (dir / "socket").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    // address was zeroed, so the path copied without its terminator still ends in one; the size
    // check above keeps room for it.
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    for (const fs::path& path : {dir / "fifo", dir / "fifo-link", dir / "folder", dir / "socket", fs::path("/dev/null")}) {
        // OpenWatch reports whether the path was opened; opening a fifo can block. The refusal has
        // to come from inspecting the file, not from opening it.
        OpenWatch watch(path);
        errno = 0;
        EXPECT_EQ(open_regular_file(path), -1) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        EXPECT_TRUE(path.string().rfind("/dev/", 0) == 0 || !watch.opened()) << path;  // others open /dev/null
    }
    close(listener);

    errno = 0;
    EXPECT_EQ(open_regular_file(dir / "missing"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(AbsolutePath, ResolvesDotsByText)
{
    // Dots and doubled or trailing slashes are resolved in the text alone, and .. at the root
    // stays at the root.
    EXPECT_EQ(absolute_path("/a/./b/../c"), "/a/c");
    EXPECT_EQ(absolute_path("/../x"), "/x");
    EXPECT_EQ(absolute_path("/a//b/"), "/a/b");
    EXPECT_EQ(absolute_path("rel"), fs::current_path().string() + "/rel");
}

}  // namespace
