#include "cert_chain.h"
#include "cert_support.h"
#include "cert_create/cert_create.h"

#include <gtest/gtest.h>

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
    std::string out;  // expected on the output stream ("%fd" stands for the key's descriptor)
    std::string err;  // expected on the error stream
};

const ErrorCase error_cases[] = {
    {"unknown key type", {"--key-alg", "dsa", "$KEYS", "$OUT"}, "ERROR:   Invalid key algorithm 'dsa'\n", ""},
    {"unknown hash", {"--hash-alg", "md5"}, "ERROR:   Invalid hash algorithm 'md5'\n", ""},
    {"unknown stage", {"--stage", "3", "--stage-dir", "$STAGE"}, "ERROR:   Invalid stage '3'\n", ""},
    {"stage text", {"--stage", "1x"}, "ERROR:   Invalid stage '1x'\n", ""},
    {"saving loaded keys", {"--save-keys", "$KEYS"}, "ERROR:   Only new keys can be saved to disk\n", ""},
    {"missing image",
     {"$KEYS", "--tfw-nvctr", "1", "$OUT"},
     "ERROR:   Image for 'Trusted Boot Firmware hash (SHA256)' not specified\n",
     ""},
    {"missing counter",
     {"$KEYS", "$IMG", "$OUT"},
     "ERROR:   Value for 'Trusted World Non-Volatile counter' not specified\n",
     ""},
    {"missing published key",
     {"--rot-key", "3", "--tfw-nvctr", "1", "--trusted-key-cert", "4"},
     "ERROR:   Key 'Trusted World key' required by 'Trusted Key Certificate' not specified\n",
     ""},
    {"missing key", {"$KEYS1-7", "--tfw-nvctr", "1", "$IMG", "$OUT"}, "ERROR:   Key 'Root Of Trust key' not specified\n", ""},
    {"bad key file",
     {"$GARBAGE", "$KEYS1-7", "--tfw-nvctr", "1", "$IMG", "$OUT"},
     "ERROR:   Cannot load key from %fd\nERROR:   Error loading '%fd'\n",
     ""},
    {"encrypted key",
     {"$LOCKED", "$KEYS1-7", "--tfw-nvctr", "1", "$IMG", "$OUT"},
     "ERROR:   Cannot load key from %fd\nERROR:   Error loading '%fd'\n",
     ""},
    {"public key at stage 0",
     {"$PUBS", "--tfw-nvctr", "1", "$IMG", "$OUT"},
     "ERROR:   Cannot load key from %fd\nERROR:   Error loading '%fd'\n",
     ""},
    {"private key at stage 1",
     {"--stage", "1", "--stage-dir", "$STAGE", "$KEYS", "--tfw-nvctr", "1", "$IMG", "$OUT"},
     "ERROR:   Cannot load key from %fd\nERROR:   Error loading '%fd'\n",
     ""},
    {"bad counter",
     {"$KEYS", "--tfw-nvctr", "5a", "$IMG", "$OUT"},
     "ERROR:   Invalid value '5a' for 'Trusted World Non-Volatile counter'\n",
     ""},
    {"image not open",
     {"$KEYS", "--tfw-nvctr", "1", "--tb-fw", "999999", "$OUT"},
     "ERROR:   Cannot calculate hash of 999999\n",
     ""},
    {"unknown option", {"--bogus"}, "Usage:\n\tcert_create [OPTIONS]\n", "cert_create: unrecognized option '--bogus'\n"},
    {"unknown letter", {"-x"}, "Usage:\n", "cert_create: invalid option -- 'x'\n"},
    {"missing argument", {"--tb-fw-cert"}, "Usage:\n", "cert_create: option '--tb-fw-cert' requires an argument\n"},
    {"missing letter argument", {"-a"}, "Usage:\n", "cert_create: option requires an argument -- 'a'\n"},
};

class CertErrorTest : public testing::TestWithParam<ErrorCase> {
protected:
    TempDir dir;
};

// Each bad input gets its message and the failure code, and nothing is
// written.
TEST_P(CertErrorTest, FailsWithItsMessage)
{
    const ErrorCase& c = GetParam();
    std::vector<std::string> tokens = c.args;
    ErrorArgs args(dir, tokens);
    ToolResult run = run_tool(cert_create_main, args.args());
    EXPECT_EQ(run.result, 1);
    std::string expected = c.out;
    // The descriptor a key message names is the root key's.
    for (size_t i = 0; i + 1 < args.args().size(); ++i) {
        if (args.args()[i] == "--rot-key") {
            for (size_t at = expected.find("%fd"); at != std::string::npos; at = expected.find("%fd"))
                expected.replace(at, 3, args.args()[i + 1]);
            break;
        }
    }
    EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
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
        EXPECT_NE(run.out.find(std::string("ERROR:   Error opening '") + text + "'\n"), std::string::npos) << run.out;
        EXPECT_TRUE(read_file(args.output_path("tb-fw-cert")).empty());
    }
}

}  // namespace
