/*
 * Checks three helpers the tools share: strict parsing of descriptor numbers given as text,
 * streams and descriptors opened on a duplicate of such a descriptor, and the tool's own printing
 * of getopt_long errors. Each case compares against a fixed expectation, including the exact
 * wording of the error messages.
 */
#include "common/tool_files.h"
#include "common/tool_options.h"
#include "tool_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

TEST(ToolFilesTest, DescriptorTextsAreReadStrictly)
{
    // Only plain decimal digits are accepted: signs, spaces, hex, trailing letters, an empty text
    // and values past INT_MAX all give -1, while leading zeros stay decimal, so "007" is 7, not
    // octal.
    struct Case {
        const char* text;
        int fd;
    } cases[] = {
        {"3", 3},     {"17", 17},  {"0", 0},   {"2", 2},            {"-1", -1},
        {"", -1},     {"abc", -1}, {"5x", -1}, {" 5", -1},          {"+5", -1},
        {"0x10", -1}, {"007", 7},  {"2147483647", 2147483647},       {"2147483648", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fd_from_text(c.text), c.fd) << "text \"" << c.text << "\"";
    EXPECT_EQ(fd_from_text(nullptr), -1);
}

TEST(ToolFilesTest, StreamOnDuplicateLeavesCallersDescriptor)
{
    TempFile file("0123456789");
    // A duplicate shares the file offset, so the stream starts at byte 4 and reads "45".
    lseek(file.fd(), 4, SEEK_SET);
    {
        UniqueFile stream = open_fd_stream(file.text().c_str(), "rb");
        ASSERT_TRUE(stream);
        char got[3] = {};
        ASSERT_EQ(fread(got, 1, 2, stream.get()), 2u);
        EXPECT_EQ(std::string(got), "45");
    }
    // Still open, and the position moved with the duplicate's reads.
    EXPECT_GE(lseek(file.fd(), 0, SEEK_CUR), 6);
    char byte;
    // A successful pread shows the caller's descriptor is still open after the stream closed.
    EXPECT_EQ(pread(file.fd(), &byte, 1, 0), 1);

    errno = 0;
    // A descriptor text of "-1" yields no stream and leaves errno at EBADF.
    EXPECT_FALSE(open_fd_stream("-1", "rb"));
    EXPECT_EQ(errno, EBADF);
    UniqueFd dup = dup_fd_text(file.text().c_str());
    ASSERT_TRUE(dup.valid());
    EXPECT_NE(dup.get(), file.fd());
    // The duplicate carries close-on-exec.
    EXPECT_TRUE(fcntl(dup.get(), F_GETFD) & FD_CLOEXEC);
}

// The parser's diagnostics, printed by the tool since the parser's own are off.
TEST(ToolOptionsTest, ParserErrorsAreReported)
{
    const char* short_options = "o:v";
    // "align" and "always" share the prefix "al", so "--a=1" is ambiguous, while "--ver" is an
    // unambiguous abbreviation of verbose; their values lie outside the char range.
    const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"align", required_argument, nullptr, 0x100},
                                   {"always", no_argument, nullptr, 0x101},
                                   {nullptr, 0, nullptr, 0}};
    struct Case {
        std::initializer_list<std::string> args;
        const char* message;
    } cases[] = {
        {{"tool", "--bogus"}, "tool: unrecognized option '--bogus'\n"},
        {{"tool", "--bogus=1", "x"}, "tool: unrecognized option '--bogus=1'\n"},
        {{"tool", "--a=1"}, "tool: option '--a' is ambiguous\n"},
        {{"tool", "--ver=1"}, "tool: option '--ver' doesn't allow an argument\n"},
        {{"tool", "x", "--align"}, "tool: option '--align' requires an argument\n"},
        {{"tool", "--verbose=1"}, "tool: option '--verbose' doesn't allow an argument\n"},
        {{"tool", "-q"}, "tool: invalid option -- 'q'\n"},
        {{"tool", "--verbose", "-vqv"}, "tool: invalid option -- 'q'\n"},
        {{"tool", "7", "-qv"}, "tool: invalid option -- 'q'\n"},
        {{"tool", "-v", "-o"}, "tool: option requires an argument -- 'o'\n"},
    };
    for (const Case& c : cases) {
        ArgVector args(c.args);
        // getopt_long keeps its position in globals between calls, so each case starts from a
        // reset.
        reset_option_parser();
        testing::internal::CaptureStderr();
        int result;
        int before;
        do {
            // optind is saved before each call so the report gets the index from before the call
            // that failed, since getopt_long may already have moved optind past the argument at
            // fault.
            before = optind;
            result = getopt_long(args.argc(), args.argv(), short_options, long_options, nullptr);
        } while (result != '?' && result != -1);
        if (result == '?')
            report_option_error(args.argv(), before, short_options, long_options);
        std::string line;
        for (const std::string& arg : c.args)
            line += arg + " ";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << line;
    }
}
