#include "cert_chain.h"
#include "cert_support.h"
#include "cert_create/cert_create.h"
#include "support/line_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

// Tokens in the argument tables: $KEYS (the 8 private keys), $PUBS (the 8
// public keys), $KEYS1-7 (every private key but the root key), $OUT (an
// output descriptor), $IMG (an image), $GARBAGE (a file that holds no key),
// $LOCKED (a passphrase-protected key), $STAGE (an existing stage folder).
class ErrorArgs {
public:
    ErrorArgs(TempDir& dir, const std::vector<std::string>& tokens) : args_(dir)
    {
        write_file(dir.file("garbage.pem"), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        std::filesystem::create_directories(dir.file("stage"));
        for (const auto& token : tokens)
            expand(dir, token);
    }
    const std::vector<std::string>& args() const { return args_.args(); }
    std::string output() const { return args_.output_path("tb-fw-cert"); }

private:
    void expand(TempDir& dir, const std::string& token)
    {
        if (token == "$KEYS") {
            args_.keys(rsa_keys().private_pem);
        } else if (token == "$PUBS") {
            args_.keys(rsa_keys().public_pem);
        } else if (token == "$KEYS1-7") {
            for (int i = 1; i < 8; ++i)
                args_.key(i, rsa_keys().private_pem[static_cast<size_t>(i)]);
        } else if (token == "$OUT") {
            args_.output("tb-fw-cert");
        } else if (token == "$IMG") {
            args_.image("tb-fw");
        } else if (token == "$GARBAGE") {
            args_.key(0, dir.file("garbage.pem"));
        } else if (token == "$LOCKED") {
            shell("openssl pkey -in " + quote(rsa_keys().private_pem[0]) + " -aes256 -passout pass:secret -out " +
                  quote(dir.file("locked.pem")));
            args_.key(0, dir.file("locked.pem"));
        } else if (token == "$STAGE") {
            args_.add(dir.file("stage"));
        } else {
            args_.add(token);
        }
    }

    CertArgs args_;
};

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> named;  // what a line of the output names ("%fd" stands for the key's descriptor)
    std::string refused;             // the option a parser error names; then the usage is printed
};

const ErrorCase error_cases[] = {
    {"unknown key type", {"--key-alg", "dsa", "$KEYS", "$OUT"}, {"dsa"}, ""},
    {"unknown hash", {"--hash-alg", "md5"}, {"md5"}, ""},
    {"unknown stage", {"--stage", "3", "--stage-dir", "$STAGE"}, {"3"}, ""},
    {"stage text", {"--stage", "1x"}, {"1x"}, ""},
    {"saving loaded keys", {"--save-keys", "$KEYS"}, {}, ""},
    {"missing image", {"$KEYS", "--tfw-nvctr", "1", "$OUT"}, {"Trusted Boot Firmware hash (SHA256)"}, ""},
    {"missing counter", {"$KEYS", "$IMG", "$OUT"}, {"Trusted World Non-Volatile counter"}, ""},
    {"missing published key",
     {"--rot-key", "3", "--tfw-nvctr", "1", "--trusted-key-cert", "4"},
     {"Trusted World key", "Trusted Key Certificate"},
     ""},
    {"missing key", {"$KEYS1-7", "--tfw-nvctr", "1", "$IMG", "$OUT"}, {"Root Of Trust key"}, ""},
    {"bad key file", {"$GARBAGE", "$KEYS1-7", "--tfw-nvctr", "1", "$IMG", "$OUT"}, {"%fd"}, ""},
    {"encrypted key", {"$LOCKED", "$KEYS1-7", "--tfw-nvctr", "1", "$IMG", "$OUT"}, {"%fd"}, ""},
    {"public key at stage 0", {"$PUBS", "--tfw-nvctr", "1", "$IMG", "$OUT"}, {"%fd"}, ""},
    {"private key at stage 1",
     {"--stage", "1", "--stage-dir", "$STAGE", "$KEYS", "--tfw-nvctr", "1", "$IMG", "$OUT"},
     {"%fd"},
     ""},
    {"bad counter", {"$KEYS", "--tfw-nvctr", "5a", "$IMG", "$OUT"}, {"5a", "Trusted World Non-Volatile counter"}, ""},
    {"image not open", {"$KEYS", "--tfw-nvctr", "1", "--tb-fw", "999999", "$OUT"}, {"999999"}, ""},
    {"unknown option", {"--bogus"}, {}, "--bogus"},
    {"unknown letter", {"-x"}, {}, "x"},
    {"missing argument", {"--tb-fw-cert"}, {}, "--tb-fw-cert"},
    {"missing letter argument", {"-a"}, {}, "a"},
};

class CertErrorTest : public testing::TestWithParam<ErrorCase> {
protected:
    TempDir dir;
};

// Each bad input fails with the failure code, a line that names what was
// wrong, and nothing written; a parser error prints the usage.
TEST_P(CertErrorTest, FailsWithItsMessage)
{
    const ErrorCase& c = GetParam();
    std::vector<std::string> tokens = c.args;
    ErrorArgs args(dir, tokens);
    ToolResult run = run_tool(cert_create_main, args.args());
    EXPECT_EQ(run.result, 1);
    std::vector<std::string> named = c.named;
    // The descriptor a key message names is the root key's.
    for (size_t i = 0; i + 1 < args.args().size(); ++i) {
        if (args.args()[i] == "--rot-key") {
            std::replace(named.begin(), named.end(), std::string("%fd"), args.args()[i + 1]);
            break;
        }
    }
    EXPECT_TRUE(named.empty() || a_line_names(run.out, named)) << run.out;
    if (!c.refused.empty()) {
        EXPECT_TRUE(a_line_names(run.err, {c.refused})) << run.err;
        std::string help = run_tool(cert_create_main, {"cert_create", "--help"}).out;
        EXPECT_FALSE(run.out.empty());
        EXPECT_NE(help.find(run.out), std::string::npos) << run.out;
    }
    EXPECT_TRUE(read_file(args.output()).empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, CertErrorTest, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<ErrorCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A descriptor text is plain digits naming an open descriptor; anything else
// is an open failure of that key.
TEST(CertDescriptorTest, BadDescriptorTexts)
{
    TempDir dir;
    for (const char* text : {"abc", "", "-1", "3x", "+5", " 5", "99999999999", "999999"}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        CertArgs args(dir);
        args.add("--rot-key").add(text);
        for (int i = 1; i < 8; ++i)
            args.key(i, rsa_keys().private_pem[static_cast<size_t>(i)]);
        args.counter("tfw-nvctr").image("tb-fw").output("tb-fw-cert");
        ToolResult run = run_tool(cert_create_main, args.args());
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(!*text || a_line_names(run.out, {text})) << run.out;
        EXPECT_TRUE(read_file(args.output_path("tb-fw-cert")).empty());
    }
}

}  // namespace
