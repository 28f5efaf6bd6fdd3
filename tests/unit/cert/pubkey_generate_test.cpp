/*
 * Checks the pubkey_generate tool, run in process on open descriptors, against openssl. Each
 * PubkeyTest case passes a private or public PEM key through --from, optionally with --stage and
 * --sha256, and compares what is written to --to with openssl's DER public key or that DER's
 * SHA-256. A second test checks that the tool writes at the descriptor's current offset.
 * PubkeyErrorTest runs a table of bad arguments and matches the return code and a piece of each
 * output stream.
 */
#include "cert_support.h"
#include "cert_create/pubkey_generate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One MatchesOpenssl run: the key family, whether the public PEM is used, the --stage value,
// whether --sha256 is passed, and the exact output length.
struct PubkeyCase {
    const char* name;
    bool ec;
    bool public_input;
    const char* stage;  // null: no --stage
    bool digest;
    size_t size;
};

class PubkeyTest : public testing::TestWithParam<PubkeyCase> {
protected:
    TempDir dir;
};

// The output is what openssl derives from the same key.
TEST_P(PubkeyTest, MatchesOpenssl)
{
    const PubkeyCase& c = GetParam();
    const KeySet& keys = c.ec ? ec_keys() : rsa_keys();
    // The error table shows a private key refused at stage 1 and a public one at stage 0, so the
    // public_input cases here pair with stages 1 and 2.
    std::string key = c.public_input ? keys.public_pem[0] : keys.private_pem[0];
    Fd from = open_read(key);
    Fd to = open_write(dir.file("out.bin"));
    std::vector<std::string> args = {"pubkey_generate", "--from", from.text(), "--to", to.text()};
    if (c.stage)
        args.insert(args.end(), {"--stage", c.stage});
    if (c.digest)
        args.push_back("--sha256");
    ToolResult run = run_tool(pubkey_generate_main, args);
    ASSERT_EQ(run.result, 0) << run.out << run.err;

    Bytes expected = openssl_public_der(key, c.public_input);
    // The digest is taken over openssl's DER written to a file, because openssl_digest reads a
    // path.
    if (c.digest) {
        write_file(dir.file("spki.der"), expected);
        expected = openssl_digest("sha256", dir.file("spki.der"));
    }
    Bytes output = read_file(dir.file("out.bin"));
    // The length is checked on its own so a size mismatch shows plainly: 294 bytes for RSA, 91 for
    // EC and 32 for any digest.
    EXPECT_EQ(output.size(), c.size);
    EXPECT_EQ(hex(output), hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Keys, PubkeyTest,
                         testing::Values(PubkeyCase{"rsa_private", false, false, nullptr, false, 294},
                                         PubkeyCase{"rsa_private_digest", false, false, "0", true, 32},
                                         PubkeyCase{"ec_private", true, false, nullptr, false, 91},
                                         PubkeyCase{"rsa_public_stage1", false, true, "1", false, 294},
                                         PubkeyCase{"ec_public_stage2_digest", true, true, "2", true, 32}),
                         [](const testing::TestParamInfo<PubkeyCase>& param) { return std::string(param.param.name); });

// The file is opened without truncation and the offset is moved to 10, so the tool must write from
// there and keep the first 10 bytes. The 10 kept bytes plus 32 written give 42, the same size as
// the digest outputs above.
TEST(PubkeyOutputTest, WritesAtTheDescriptorsPosition)
{
    TempDir dir;
    write_file(dir.file("out.bin"), std::string(10, 'x'));
    Fd from = open_read(rsa_keys().private_pem[0]);
    Fd to(open(dir.file("out.bin").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(lseek(to.get(), 10, SEEK_SET), 10);
    ToolResult run = run_tool(pubkey_generate_main, {"pubkey_generate", "-f", from.text(), "-o", to.text(), "-s"});
    ASSERT_EQ(run.result, 0);
    Bytes output = read_file(dir.file("out.bin"));
    ASSERT_EQ(output.size(), 42u);
    EXPECT_EQ(std::string(output.begin(), output.begin() + 10), std::string(10, 'x'));
}

// One bad invocation: its arguments, the return code, and text that must appear somewhere in
// standard output and in standard error. An empty err matches any output.
struct PubkeyErrorCase {
    const char* name;
    std::vector<std::string> args;  // $PRIV, $PUB: key descriptors; $OUT: output; $RO: read-only output
    int result;
    std::string out;  // "%from" and "%to" stand for the descriptor texts
    std::string err;
};

const PubkeyErrorCase pubkey_errors[] = {
    {"private_key_at_stage_1", {"--stage", "1", "--from", "$PRIV", "--to", "$OUT"}, -1,
     "ERROR:   Cannot load key from %from\n", ""},
    {"public_key_at_stage_0", {"--from", "$PUB", "--to", "$OUT"}, -1, "ERROR:   Cannot load key from %from\n", ""},
    {"bad_key_descriptor", {"--from", "abc", "--to", "$OUT"}, -1, "Cannot open key file abc\n", ""},
    {"closed_key_descriptor", {"--from", "999999", "--to", "$OUT"}, -1, "Cannot open key file 999999\n", ""},
    {"no_key", {"--to", "$OUT"}, -1, "Cannot open key file \n", ""},
    {"bad_output_descriptor", {"--from", "$PRIV", "--to", "x1"}, -1, "Cannot fdopen file x1\n", ""},
    {"no_output", {"--from", "$PRIV"}, -1, "Cannot fdopen file -1\n", ""},
    {"read_only_output", {"--from", "$PRIV", "--to", "$RO"}, -1, "Cannot fdopen file %to\n", ""},
    {"unknown_option", {"--bogus"}, 1, "\t-f,--from <arg>                  From key file name\n",
     "pubkey_generate: unrecognized option '--bogus'\n"},
    {"missing_argument", {"--from"}, 1, "Usage:\n", "pubkey_generate: option '--from' requires an argument\n"},
    {"help", {"-h"}, 0, "\t-t,--stage <arg>                 Extract the pubkey in the stage 0, 1, 2\n", ""},
};

class PubkeyErrorTest : public testing::TestWithParam<PubkeyErrorCase> {
protected:
    TempDir dir;
};

TEST_P(PubkeyErrorTest, FailsWithItsMessage)
{
    const PubkeyErrorCase& c = GetParam();
    // ro.bin must exist before $RO opens it read-only, and the read_only_output case expects the
    // tool to fail on that descriptor.
    write_file(dir.file("ro.bin"), "");
    std::vector<Fd> fds;
    std::vector<std::string> args = {"pubkey_generate"};
    std::string from;
    std::string to;
    // Each placeholder opens a descriptor that fds keeps open until the run ends, and the
    // descriptor's number replaces the token; from and to keep those numbers for the expected
    // message.
    for (const auto& token : c.args) {
        if (token == "$PRIV" || token == "$PUB")
            fds.push_back(open_read(token == "$PRIV" ? rsa_keys().private_pem[0] : rsa_keys().public_pem[0]));
        else if (token == "$OUT")
            fds.push_back(open_write(dir.file("out.bin")));
        else if (token == "$RO")
            fds.push_back(open_read(dir.file("ro.bin")));
        std::string arg = token[0] == '$' ? fds.back().text() : token;
        if (token == "$PRIV" || token == "$PUB")
            from = arg;
        if (token == "$OUT" || token == "$RO")
            to = arg;
        args.push_back(arg);
    }
    std::string expected = c.out;
    // Only the first %from and %to are replaced, which is enough because each expected message
    // holds at most one of each.
    if (size_t at = expected.find("%from"); at != std::string::npos)
        expected.replace(at, 5, from);
    if (size_t at = expected.find("%to"); at != std::string::npos)
        expected.replace(at, 3, to);
    ToolResult run = run_tool(pubkey_generate_main, args);
    EXPECT_EQ(run.result, c.result);
    EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Nothing may reach out.bin in any case, help and usage included.
    EXPECT_TRUE(read_file(dir.file("out.bin")).empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, PubkeyErrorTest, testing::ValuesIn(pubkey_errors),
                         [](const testing::TestParamInfo<PubkeyErrorCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
