/*
 * Tests the fastboot wire functions against a ScriptTransport that replays device replies and
 * records the length and bytes of each write and how often it was closed. A failure leaves its
 * message in the global fastboot error, which a success leaves as it was; replies that break the
 * protocol also close the transport, while a FAIL from the device does not. Downloads are checked
 * from memory, from a file descriptor in windows, and as sparse pieces sent in 1024-byte blocks,
 * and uploads must bring exactly the announced count.
 */
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "output_capture.h"
#include "script_transport.h"
#include "support/line_names.h"

#include <sparse/sparse.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace {

class ProtocolTest : public testing::Test {
protected:
    void SetUp() override
    {
        fastboot_error_free();
    }

    // Collects the percentages that the transport's progress callback receives.
    std::vector<int> progress;
};

// 128 bytes is the longest command sent; a 129-byte command is refused before any write, so the
// transport stays open.
TEST_F(ProtocolTest, CommandLengthLimit)
{
    ScriptTransport transport({"OKAY"});
    EXPECT_EQ(fastboot_command(transport, std::string(128, 'a')), 0);
    ASSERT_EQ(transport.texts.size(), 1u);
    EXPECT_EQ(transport.texts[0].size(), 128u);

    EXPECT_EQ(fastboot_command(transport, std::string(129, 'a')), -1);
    EXPECT_EQ(fastboot_error(), "command too large (129)");
    EXPECT_EQ(transport.texts.size(), 1u);
    EXPECT_EQ(transport.closes, 0);
}

TEST_F(ProtocolTest, InfoAndProgressBeforeOkay)
{
    // Of the PROG replies, '50' and hex '0x64' (100) are kept, while 101, -1, '5x' and an empty
    // value are dropped; the INFO text is printed, and the text after OKAY becomes the answer.
    ScriptTransport transport({"INFOhello there", "PROG50", "PROG0x64", "PROG101", "PROG-1", "PROG5x", "PROG",
                               "OKAYanswer"});
    transport.context.progress = [this](int percent) { progress.push_back(percent); };
    OutputCapture capture;
    std::string answer;
    EXPECT_EQ(fastboot_query(transport, "getvar:x", answer), 0);
    std::string output = capture.take();
    EXPECT_EQ(answer, "answer");
    EXPECT_TRUE(a_line_names(output, {"hello there"}));  // the device's own words
    EXPECT_EQ(progress, (std::vector<int>{50, 100}));
}

// expected_size is the largest DATA size the caller accepts, 0 when no data is expected; result is
// the return value, and closed says whether the transport was closed.
struct ReplyCase {
    std::vector<std::string> replies;
    int64_t expected_size;
    int64_t result;
    const char* error;
    bool closed;
};

class ReplyTest : public ProtocolTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, FinalReplies)
{
    const ReplyCase& c = GetParam();
    ScriptTransport transport(c.replies);
    // A prior message lets the cases show that success leaves the error untouched.
    fastboot_error() = "earlier";
    EXPECT_EQ(fastboot_send_command(transport, "cmd", c.expected_size, nullptr), c.result);
    EXPECT_EQ(fastboot_error(), c.error);
    EXPECT_EQ(transport.closes, c.closed ? 1 : 0);
}

// DATA000003e8 is 1000 bytes, accepted when 1000 is allowed; 0x3e9 is 1001, one too many;
// 0xffffffff is reported as 2147483647. A reply under 4 bytes is malformed, and DATA where no data
// is expected counts as an unknown status.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTest,
    testing::Values(ReplyCase{{"FAIL"}, 0, -1, "remote failure", false},
                    ReplyCase{{"FAILbad partition"}, 0, -1, "remote: bad partition", false},
                    ReplyCase{{"DATA000003e8"}, 0, -1, "unknown status code", true},
                    ReplyCase{{"WHAT"}, 0, -1, "unknown status code", true},
                    ReplyCase{{"OKA"}, 0, -1, "status malformed (3 bytes)", true},
                    ReplyCase{{}, 0, -1, "status malformed (0 bytes)", true},
                    ReplyCase{{"DATA000003e8"}, 1000, 1000, "earlier", false},
                    ReplyCase{{"DATA000003e9"}, 1000, -1, "data size too large (1001)", true},
                    ReplyCase{{"DATAffffffff"}, 1000, -1, "data size too large (2147483647)", true},
                    ReplyCase{{"OKAY"}, 1000, 0, "earlier", false}));

// The command is 'download:' with the size as 8 hex digits (1000 is 000003e8), then the data
// follows in one write of 1000 bytes; a zero size fails before anything is written.
TEST_F(ProtocolTest, DownloadFromMemory)
{
    std::vector<uint8_t> data(1000, 7);
    ScriptTransport transport({"DATA000003e8", "OKAY"});
    EXPECT_EQ(fastboot_download(transport, data.data(), data.size()), 0);
    ASSERT_EQ(transport.texts.size(), 2u);
    EXPECT_EQ(transport.texts[0], "download:000003e8");
    EXPECT_EQ(transport.lengths[1], 1000u);

    ScriptTransport empty({"OKAY"});
    EXPECT_EQ(fastboot_download(empty, data.data(), 0), -1);
    EXPECT_TRUE(empty.lengths.empty());
}

TEST_F(ProtocolTest, DownloadRefusesAnotherDataSize)
{
    std::vector<uint8_t> data(1000, 7);
    // The DATA answer must equal the size exactly: 999, 0 and 1001 each stop after the command
    // with the transport closed; the message left at the end comes from 1001.
    for (const char* reply : {"DATA000003e7", "DATA00000000", "DATA000003e9"}) {
        ScriptTransport transport({reply, "OKAY"});
        EXPECT_EQ(fastboot_download(transport, data.data(), data.size()), -1) << reply;
        EXPECT_EQ(transport.lengths.size(), 1u) << "no data may follow " << reply;
        EXPECT_EQ(transport.closes, 1);
    }
    EXPECT_EQ(fastboot_error(), "data size too large (1001)");
}

TEST_F(ProtocolTest, ShortDataWriteClosesTheTransport)
{
    std::vector<uint8_t> data(5000, 1);
    ScriptTransport transport({"DATA00001388", "OKAY"});
    // With short_data_writes set, the data write comes up short, which fails the download and
    // closes the transport.
    transport.short_data_writes = true;
    EXPECT_EQ(fastboot_download(transport, data.data(), data.size()), -1);
    EXPECT_EQ(fastboot_error(), "data write failure (short transfer)");
    EXPECT_EQ(transport.closes, 1);
}

// A plain image goes from its file in windows of 256 KiB, exactly its bytes; a
// file shorter than the image fails before the download command.
TEST_F(ProtocolTest, DescriptorImageGoesFromItsFileInWindows)
{
    // 2 MiB + 100 bytes, which is 0x200064; the pattern shifts every 4093 bytes, so a window read
    // from the wrong offset would not compare equal.
    std::vector<uint8_t> data((2 << 20) + 100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    int fd = fileno(file);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    ScriptTransport transport({"DATA00200064", "OKAY"});
    EXPECT_EQ(fastboot_download_fd(transport, fd, data.size()), 0);
    // Expected writes: the 17-byte command 'download:00200064', eight 256 KiB windows for the
    // first 2 MiB, then the last 100 bytes.
    std::vector<uint32_t> lengths(9, 256 << 10);
    lengths.front() = 17;
    lengths.push_back(100);
    EXPECT_EQ(transport.lengths, lengths);
    EXPECT_EQ(std::vector<uint8_t>(transport.written.begin() + 17, transport.written.end()), data);

    ScriptTransport short_file({"DATA00200065"});
    // Asking for one byte more than the file holds fails before the command, so nothing is
    // written.
    EXPECT_EQ(fastboot_download_fd(short_file, fd, data.size() + 1), -1);
    EXPECT_EQ(fastboot_error(), "cannot read image (Input/output error)");
    EXPECT_TRUE(short_file.written.empty());
    fclose(file);
}

// The download command has been answered when a window cannot be read: the
// device waits for data, so the transport is ended.
TEST_F(ProtocolTest, WindowThatCannotBeReadEndsTheTransport)
{
    // The file is reopened write-only and unlinked, so reading from it fails with a bad descriptor
    // once the download has been answered.
    char name[] = "/tmp/fastboot_protocol.XXXXXX";
    int created = mkstemp(name);
    ASSERT_GE(created, 0);
    ASSERT_EQ(ftruncate(created, 8192), 0);
    int write_only = open(name, O_WRONLY | O_CLOEXEC);
    unlink(name);
    close(created);
    ASSERT_GE(write_only, 0);

    ScriptTransport plain({"DATA00002000"});
    EXPECT_EQ(fastboot_download_fd(plain, write_only, 8192), -1);
    EXPECT_EQ(fastboot_error(), "cannot read image (Bad file descriptor)");
    EXPECT_EQ(plain.closes, 1);

    // The sparse piece at offset 100 with 4096 bytes fails the same way after its DATA answer.
    ScriptTransport sparse({"DATA00001000"});
    EXPECT_EQ(fastboot_download_sparse(sparse, write_only, 100, 4096), -1);
    EXPECT_EQ(fastboot_error(), "sparse image read failed (Bad file descriptor)");
    EXPECT_EQ(sparse.closes, 1);
    close(write_only);
}

// libsparse hands over 100 bytes and then 2400: the device gets whole blocks.
TEST_F(ProtocolTest, SparseWritesLeaveInWholeBlocks)
{
    // Writes are held until a whole 1024-byte block is ready, so 100 + 2400 = 2500 bytes go out as
    // two 1024-byte writes and 452 stay buffered; on USB each write length also carries
    // TRANSPORT_BULK_MARK.
    for (bool usb : {false, true}) {
        uint32_t mark = usb ? TRANSPORT_BULK_MARK : 0;
        ScriptTransport transport;
        transport.context.usb_link = usb;
        std::vector<uint8_t> bytes(2500, 3);
        ASSERT_EQ(fastboot_sparse_write(transport, bytes.data(), 100), 0);
        ASSERT_EQ(fastboot_sparse_write(transport, bytes.data() + 100, 2400), 0);
        EXPECT_EQ(transport.lengths, (std::vector<uint32_t>{1024 | mark, 1024 | mark}));
    }
}

// The piece sits behind other bytes in its file, at no page boundary, and
// spans more than one of the windows it is sent from; exactly its bytes go
// out, in whole blocks except the last write.
TEST_F(ProtocolTest, SparseDownloadSendsThePieceFromItsFile)
{
    // A sparse image with 4096-byte blocks and about 2 MiB of data, written after a 100-byte
    // prefix; length is what libsparse reports for the sparse form with CRC, and piece is those
    // bytes read back from offset 100.
    std::vector<uint8_t> data((2 << 20) + 3 * 4096 + 100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    sparse_file* image = sparse_file_new(4096, static_cast<int64_t>(data.size()));
    ASSERT_EQ(sparse_file_add_data(image, data.data(), static_cast<unsigned>(data.size()), 0), 0);
    int64_t length = sparse_file_len(image, true, true);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    int fd = fileno(file);
    std::vector<uint8_t> prefix(100, 0xee);
    ASSERT_EQ(write(fd, prefix.data(), prefix.size()), 100);
    ASSERT_EQ(sparse_file_write(image, fd, false, true, true), 0);
    sparse_file_destroy(image);
    std::vector<uint8_t> piece(static_cast<size_t>(length));
    ASSERT_EQ(pread(fd, piece.data(), piece.size(), 100), length);

    char announce[32];
    // The announcement carries the piece's length as 8 hex digits.
    snprintf(announce, sizeof announce, "DATA%08llx", static_cast<unsigned long long>(length));
    ScriptTransport transport({announce, "OKAY"});
    transport.context.usb_link = true;
    EXPECT_EQ(fastboot_download_sparse(transport, fd, 100, length), 0);
    std::string command = "download:" + std::string(announce + 4);
    ASSERT_EQ(transport.texts.front(), command);
    EXPECT_EQ(std::vector<uint8_t>(transport.written.begin() + static_cast<long>(command.size()),
                                   transport.written.end()),
              piece);
    // Every data write is marked as a bulk write, and all but the last are whole 1024-byte blocks.
    for (size_t i = 1; i < transport.lengths.size(); ++i) {
        EXPECT_NE(transport.lengths[i] & TRANSPORT_BULK_MARK, 0u);
        if (i + 1 < transport.lengths.size()) {
            EXPECT_EQ((transport.lengths[i] & ~TRANSPORT_BULK_MARK) % 1024, 0u);
        }
    }

    ScriptTransport short_file({announce});
    // Starting at 200 runs 100 bytes past the file's end, and the short read is reported as
    // Input/output error.
    EXPECT_EQ(fastboot_download_sparse(short_file, fd, 200, length), -1);
    EXPECT_EQ(fastboot_error(), "sparse image read failed (Input/output error)");
    fclose(file);
}

// The announced 4 bytes come in their own reply and land at the buffer's start; 0x41 = 65 exceeds
// the 64-byte buffer.
TEST_F(ProtocolTest, UploadReadsTheAnnouncedData)
{
    char buffer[64];
    ScriptTransport transport({"DATA00000004", "data", "OKAY"});
    EXPECT_EQ(fastboot_upload(transport, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer, 4), "data");

    ScriptTransport larger({"DATA00000041"});
    EXPECT_EQ(fastboot_upload(larger, buffer, sizeof buffer), -1);
    EXPECT_EQ(fastboot_error(), "data size too large (65)");
}

// The read has room past the announced count, so a device that sends more
// fails the upload instead of having its extra bytes cut off.
TEST_F(ProtocolTest, UploadTakesExactlyTheAnnouncedCount)
{
    struct CountCase {
        std::vector<std::string> replies;
        int result;
        const char* error;
        uint32_t received;
    };
    // 'data+' brings 5 bytes for 4; 64 'd' plus OKAY arrive as 68 bytes, more than the 66-byte
    // buffer; 'dat' is one byte short.
    const std::vector<CountCase> cases = {
        {{"DATA00000004", "data", "OKAY"}, 0, "", 4},
        {{"DATA00000004", "data+", "OKAY"}, -1,
         "data read failure (receive overflow, target sent too much fastboot data)", 0},
        {{"DATA00000040", std::string(64, 'd') + "OKAY", "OKAY"}, -1,
         "data read failure (receive overflow, target sent too much fastboot data)", 0},
        {{"DATA00000004", "dat", "OKAY"}, -1, "data read failure (short transfer)", 0},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.replies[1]);
        fastboot_error_free();
        // Room ends with the buffer: 64 bytes announced in a buffer of 64 + 2.
        char buffer[66];
        ScriptTransport transport(c.replies);
        // received starts at 99 to show it is set on every outcome, to 0 when the upload fails.
        uint32_t received = 99;
        EXPECT_EQ(fastboot_upload(transport, buffer, sizeof buffer, &received), c.result);
        EXPECT_EQ(fastboot_error(), c.error);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(transport.closes, c.result == 0 ? 0 : 1);
    }
}

// fatal_error throws FatalError and leaves its message in the fastboot error without the trailing
// newline.
TEST_F(ProtocolTest, FatalErrorEndsTheRunWithItsMessage)
{
    OutputCapture capture;
    EXPECT_THROW(fatal_error("cannot sparse read file\n"), FatalError);
    capture.take();
    EXPECT_EQ(fastboot_error(), "cannot sparse read file");
}

}  // namespace
