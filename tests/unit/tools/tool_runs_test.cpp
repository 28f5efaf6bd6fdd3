// Runs of the tools in one process: each starts from its defaults and leaves
// no descriptor, memory or option state behind.
#include "fiptool/fiptool.h"
#include "lzma/lzma_tool.h"
#include "tool_test_support.h"
#include "ubinize/ubinize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace {

// Reads four bytes at offset as a big-endian number, so bytes 00 00 00 40 give 64.
uint32_t be32(const std::string& data, size_t offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// An ini with one dynamic 1MiB UBI volume whose image is named by the descriptor number text of
// the given file.
std::string ubi_ini(const TempFile& image)
{
    return "[v]\nmode=ubi\nimage=" + image.text() +
           "\nvol_id=0\nvol_name=v\nvol_type=dynamic\nvol_size=1MiB\n";
}

// Sends the tools' messages to /dev/null for a scope.
class QuietOutput {
public:
    // stdout is flushed first so text already buffered reaches the real output before descriptors
    // 1 and 2 are saved and pointed at /dev/null.
    QuietOutput()
    {
        fflush(stdout);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~QuietOutput()
    {
        // Flushing again sends text written inside the scope to /dev/null, not to the restored
        // stream.
        fflush(stdout);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
    }

private:
    int saved_out_;
    int saved_err_;
};

}  // namespace

TEST(ToolRunsTest, FiptoolRunStartsFromDefaults)
{
    TempFile image(std::string(100, 'a'));
    TempFile first;
    testing::internal::CaptureStderr();
    // The first run sets verbose output, alignment and platform flags; the second run below must
    // show none of them.
    EXPECT_EQ(run_tool(fiptool_main, {"fiptool", "--verbose", "create", "--align", "4096",
                                      "--plat-toc-flags", "0x3", "--tb-fw", image.text(),
                                      first.text()}),
              0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("DEBUG: "), std::string::npos);
    // A length of 8192, two 4096-byte blocks for a 100-byte image, shows the alignment was
    // applied.
    EXPECT_EQ(first.contents().size(), 8192u);

    // The earlier run read the image through the same descriptor and moved its shared offset.
    image.rewind();
    TempFile second;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_tool(fiptool_main, {"fiptool", "create", "--nt-fw", image.text(), second.text()}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string data = second.contents();
    // 96 header bytes plus the 100 image bytes, with no padding carried over from the aligned run.
    ASSERT_EQ(data.size(), 96u + 100u);
    EXPECT_EQ(data.substr(8, 8), std::string(8, '\0'));  // no platform flags
    EXPECT_EQ(static_cast<unsigned char>(data[16]), 0xD6);  // only nt-fw is listed
}

TEST(ToolRunsTest, UbinizeRunStartsFromDefaults)
{
    TempFile image(std::string(5000, 'u'));
    TempFile ini(ubi_ini(image));
    TempFile first;
    testing::internal::CaptureStdout();
    // The first run sets verbose output, erase counter, sequence number and other values; the
    // second run uses defaults and must print nothing.
    EXPECT_EQ(run_tool(ubinize_main, {"ubinize", "-v", "-o", first.text(), "-p", "128KiB", "-m",
                                      "2048", "-e", "7", "-x", "2", "-Q", "5", ini.text()}),
              0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ubinize: done"), std::string::npos);

    image.rewind();
    ini.rewind();
    TempFile second;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_tool(ubinize_main,
                       {"ubinize", "--output", second.text(), "-p4096", "-m1", ini.text()}),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::string data = second.contents();
    // Each 4096-byte block keeps 128 bytes for its two headers, leaving 3968 bytes; the two data
    // blocks plus the two blocks of the volume table make four.
    ASSERT_EQ(data.size(), 4u * 4096);  // 5000 bytes take two LEBs of 3968
    EXPECT_EQ(data[4], 1);                       // UBI version
    EXPECT_EQ(be32(data, 12), 0u);               // erase counter
    EXPECT_EQ(be32(data, 16), 64u);              // VID header offset
    // The first run's "-Q 5" must not carry over as the image sequence number.
    EXPECT_NE(be32(data, 24), 5u);               // a fresh image sequence number
}

// A host started with its standard input closed gets descriptor 0 for its
// next file, and the tools take it as that file.
TEST(ToolRunsTest, FileOnAStandardStreamNumberIsUsed)
{
    struct ClosedInput {
        // Closing 0 makes the next temporary file take descriptor 0; the destructor puts the
        // original back.
        ClosedInput() : saved(dup(0)) { close(0); }
        ~ClosedInput()
        {
            dup2(saved, 0);
            close(saved);
        }
        int saved;
    } closed_input;
    {
        TempFile image(std::string(5000, 'u'));
        ASSERT_EQ(image.fd(), 0);
        TempFile ini(ubi_ini(image));
        TempFile ubi;
        EXPECT_EQ(run_tool(ubinize_main, {"ubinize", "-o", ubi.text(), "-p4096", "-m1", ini.text()}), 0);
        EXPECT_EQ(ubi.contents().size(), 4u * 4096);

        // ubinize read the image through descriptor 0 and moved its offset.
        image.rewind();
        TempFile packed;
        // "0" names descriptor 0 as the input file, not standard input.
        EXPECT_EQ(run_tool(lzma_main, {"lzma", "e", "0", packed.text()}), 0);
        std::string data = packed.contents();
        ASSERT_GE(data.size(), 13u);
        // Bytes 5 and 6 are the low bytes of the uncompressed size in the 13-byte LZMA header;
        // 5000 fits in those two.
        EXPECT_EQ(static_cast<unsigned char>(data[5]) | static_cast<unsigned char>(data[6]) << 8, 5000);
    }
}

TEST(ToolRunsTest, FailedRunLeavesNextRunClean)
{
    TempFile image(std::string(300, 'i'));
    TempFile ini(ubi_ini(image));
    TempFile out;
    QuietOutput quiet;
    // Stops inside a cluster of short options and after an option's value.
    EXPECT_EQ(run_tool(ubinize_main, {"ubinize", "-vqv", ini.text()}), -1);
    // "-m 3" is refused after the option values before it were taken in.
    EXPECT_EQ(run_tool(ubinize_main, {"ubinize", "-o", out.text(), "-p", "4096", "-m", "3",
                                      ini.text()}),
              -1);
    EXPECT_EQ(run_tool(ubinize_main, {"ubinize", "-o", out.text(), "-p", "4096", "-m", "1",
                                      ini.text()}),
              0);
    // 300 bytes fit in one block, plus two blocks of the volume table.
    EXPECT_EQ(out.contents().size(), 3u * 4096);

    EXPECT_EQ(run_tool(fiptool_main, {"fiptool", "-vx", "create"}), 1);
    // Alignment 3 is refused; the successful run after it must not inherit it.
    EXPECT_EQ(run_tool(fiptool_main, {"fiptool", "create", "--align", "3", out.text()}), 1);
    TempFile fip;
    image.rewind();
    EXPECT_EQ(run_tool(fiptool_main, {"fiptool", "create", "--tb-fw", image.text(), fip.text()}), 0);
    // 96 header bytes plus 300 image bytes shows no alignment or flag carried over from the failed
    // runs.
    EXPECT_EQ(fip.contents().size(), 96u + 300u);
}

TEST(ToolRunsTest, CallersArgumentVectorIsLeftAsGiven)
{
    TempFile image(std::string(10, 'i'));
    TempFile ini(ubi_ini(image));
    TempFile out;
    // A positional argument first: the option parser would move it.
    ArgVector args({"ubinize", ini.text(), "--output=" + out.text(), "-p", "4096", "-m", "1"});
    // The pointer array is copied so the test can show that ubinize_main neither reorders nor
    // replaces the caller's pointers.
    std::vector<char*> before = args.pointers();
    EXPECT_EQ(ubinize_main(args.argc(), args.argv()), 0);
    EXPECT_EQ(args.pointers(), before);
}

TEST(ToolRunsTest, RunsLeaveNoDescriptorOrMemoryBehind)
{
    TempFile image(std::string(70000, 'm'));
    TempFile ini(ubi_ini(image));
    // This ini has no image and a zero alignment, and its run is expected to fail with -1.
    TempFile bad_ini("[v]\nmode=ubi\nvol_id=0\nvol_name=v\nvol_alignment=0\nvol_size=1\n");
    TempFile packed;
    {
        // Plain text is compressed once so the decode runs below have valid and truncated input.
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += "line " + std::to_string(i) + "\n";
        TempFile plain(text);
        ASSERT_EQ(run_tool(lzma_main, {"lzma", "e", plain.text(), packed.text()}), 0);
    }
    // Each lambda runs one tool, successful or failing, and returns true when the exit status is
    // the one expected.
    const std::vector<std::function<bool()>> runs = {
        [&] {
            TempFile out;
            image.rewind();
            return run_tool(fiptool_main, {"fiptool", "create", "--align", "16", "--tb-fw",
                                              image.text(), out.text()}) == 0;
        },
        [&] { return run_tool(fiptool_main, {"fiptool", "create", "--tb-fw", "-1", "9"}) == 1; },
        [&] { return run_tool(fiptool_main, {"fiptool", "help", "create"}) == 1; },
        [&] {
            TempFile out;
            image.rewind();
            ini.rewind();
            return run_tool(ubinize_main, {"ubinize", "-o", out.text(), "-p", "4096", "-m", "1",
                                              "-Q", "1", ini.text()}) == 0;
        },
        [&] {
            TempFile out;
            bad_ini.rewind();
            return run_tool(ubinize_main, {"ubinize", "-o", out.text(), "-p", "4096", "-m", "1",
                                              bad_ini.text()}) == -1;
        },
        [&] { return run_tool(ubinize_main, {"ubinize", "-o", "-1", "x"}) == -1; },
        [&] {
            TempFile out;
            packed.rewind();
            return run_tool(lzma_main, {"lzma", "d", packed.text(), out.text()}) == 0;
        },
        [&] {
            TempFile out;
            // Cutting the stream to 200 bytes must make decoding fail with status 1.
            TempFile damaged(packed.contents().substr(0, 200));
            return run_tool(lzma_main, {"lzma", "d", damaged.text(), out.text()}) == 1;
        },
        [&] { return run_tool(lzma_main, {"lzma", "e", "-1", "5"}) == 1; },
    };
    std::vector<int> failures(runs.size(), 0);
    int descriptors = 0;
    int descriptors_after = 0;
    size_t heap = 0;
    size_t heap_after = 0;
    {
        QuietOutput quiet;
        // A first pass lets one-time allocations and descriptors settle before the baseline is
        // taken.
        for (const auto& run : runs)
            run();
        // Counting inside the quiet scope puts its two saved descriptors in both counts.
        descriptors = open_descriptor_count();
        heap = mallinfo2().uordblks;
        // Over 1000 iterations each of the nine runs goes 111 or 112 times.
        for (size_t i = 0; i < 1000; ++i)
            failures[i % runs.size()] += runs[i % runs.size()]() ? 0 : 1;
        descriptors_after = open_descriptor_count();
        heap_after = mallinfo2().uordblks;
    }
    EXPECT_EQ(failures, std::vector<int>(runs.size(), 0));
    EXPECT_EQ(descriptors_after, descriptors);
    // Allocator bookkeeping may move a little; a leak in any run would be 100 times over.
    // (Under AddressSanitizer the counters stay 0 and LeakSanitizer checks instead.)
    if (heap > 0) {
        EXPECT_LT(static_cast<long>(heap_after) - static_cast<long>(heap), 1024);
    }
}

TEST(ToolRunsTest, RunsFromSeveralThreadsTakeTurns)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread's image is 1000 + t bytes, so a run that read another thread's file
            // fails the size check.
            TempFile image(std::string(1000 + t, 'x'));
            TempFile ini(ubi_ini(image));
            for (int i = 0; i < 25; ++i) {
                TempFile fip;
                TempFile ubi;
                image.rewind();
                ini.rewind();
                if (run_tool(fiptool_main,
                             {"fiptool", "create", "--nt-fw", image.text(), fip.text()}) != 0 ||
                    fip.contents().size() != 96 + 1000 + t)
                    ++failures[t];
                image.rewind();
                if (run_tool(ubinize_main, {"ubinize", "-o", ubi.text(), "-p", "4096", "-m", "1",
                                            "-Q", "3", ini.text()}) != 0 ||
                    ubi.contents().size() != 3 * 4096)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}
