/*
 * Tests staged signing in cert_create. Stage 1 writes a 256-byte padded digest request for each
 * certificate into a stage directory. An external signer, here openssl doing a raw RSA private
 * operation, writes an .enc answer beside each request, and stage 2 builds the certificates from
 * those answers. StagedSignTest checks the requests byte by byte for each hash algorithm and
 * checks that stage 2 output equals a direct one-pass run. StageAnswerTest runs only the trusted
 * boot firmware certificate to check bad and missing answers, repeatable requests, stage directory
 * checks and the 2048-bit RSA limit.
 */
#include "cert_chain.h"
#include "cert_support.h"
#include "cert_create/cert_create.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Gives the index, in the key lists, of the key expected_chain gives the certificate with this
// option, or -1 when the option is not in the chain.
int cert_key(const std::string& cert_option)
{
    for (const auto& cert : expected_chain())
        if (cert.option == cert_option)
            return cert.key;
    return -1;
}

// Request files of a stage directory by certificate option.
std::map<std::string, std::string> requests(const std::string& stage_dir)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(stage_dir)) {
        std::string name = entry.path().filename().string();
        // A request name is option + "-" + 64 hex digits + ".hash", so cutting the last 70
        // characters leaves the option: tb-fw-cert-<64 hex>.hash maps to tb-fw-cert. Answer files
        // end in .enc and are skipped.
        if (name.size() > 70 && name.substr(name.size() - 5) == ".hash")
            found[name.substr(0, name.size() - 70)] = entry.path().string();
    }
    return found;
}

// The external signer: the raw RSA private operation on each request.
bool sign_requests(const std::string& stage_dir, const KeySet& keys)
{
    // Each answer goes to the request path plus .enc, the name stage 2 reads. An option missing
    // from the chain or a failed openssl run returns false at once.
    for (const auto& [option, path] : requests(stage_dir)) {
        int key = cert_key(option);
        if (key < 0)
            return false;
        bool ok = false;
        shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " +
                  quote(keys.private_pem[static_cast<size_t>(key)]) + " -in " + quote(path) + " -out " +
                  quote(path + ".enc"),
              &ok);
        if (!ok)
            return false;
    }
    return true;
}

// padding is the count of 0xFF bytes and info_prefix the bytes between the 0x00 separator and the
// digest. Together they fill 256 bytes: for sha256, 2 + 202 + 1 + 19 + 32 = 256, and for sha512, 2
// + 170 + 1 + 19 + 64 = 256.
struct HashCase {
    const char* hash;
    size_t padding;
    Bytes info_prefix;
};

class StagedSignTest : public testing::TestWithParam<HashCase> {
protected:
    TempDir dir;
};

// Signing through stages 1 and 2, with openssl as the external signer, gives
// the same certificates as signing at once; the requests are PKCS#1 v1.5
// blocks of the body's digest, named by that digest.
TEST_P(StagedSignTest, StagedCertificatesEqualDirectOnes)
{
    const HashCase& c = GetParam();
    std::string stage_dir = dir.file("stage");
    fs::create_directory(stage_dir);
    // The direct run signs with the private keys in one pass and is the reference. The staged runs
    // get only the public keys, so stage 2 has to take its signatures from the answers.
    CertArgs direct(dir);
    direct.add("--hash-alg").add(c.hash).full_chain(rsa_keys().private_pem, "direct-");
    ASSERT_EQ(run_tool(cert_create_main, direct.args()).result, 0);

    CertArgs first(dir);
    first.add("--hash-alg").add(c.hash).add("--stage").add("1").add("--stage-dir").add(stage_dir);
    first.full_chain(rsa_keys().public_pem, "stage1-");
    ToolResult run1 = run_tool(cert_create_main, first.args());
    ASSERT_EQ(run1.result, 0) << run1.out;

    std::map<std::string, std::string> files = requests(stage_dir);
    ASSERT_EQ(files.size(), expected_chain().size());
    for (const auto& cert : expected_chain()) {
        SCOPED_TRACE(cert.option);
        ASSERT_EQ(files.count(cert.option), 1u);
        Bytes block = read_file(files[cert.option]);
        ASSERT_EQ(block.size(), 256u);
        // The signed body is taken from the direct certificate, which relies on both runs
        // producing the same body.
        Bytes tbs = openssl_cert_view(direct.output_path(cert.option, "direct-")).tbs;
        write_file(dir.file("tbs.der"), tbs);
        Bytes digest = openssl_digest(c.hash, dir.file("tbs.der"));
        Bytes expected = {0x00, 0x01};
        expected.insert(expected.end(), c.padding, 0xFF);
        expected.push_back(0x00);
        expected.insert(expected.end(), c.info_prefix.begin(), c.info_prefix.end());
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(hex(block), hex(expected));
        // Only the first 32 bytes of the digest name the file, so sha384 and sha512 names are also
        // cut to 64 hex digits.
        EXPECT_EQ(fs::path(files[cert.option]).filename().string(),
                  cert.option + "-" + hex(slice(digest, 0, 32)) + ".hash");
    }

    ASSERT_TRUE(sign_requests(stage_dir, rsa_keys()));
    CertArgs second(dir);
    second.add("--hash-alg").add(c.hash).add("--stage").add("2").add("--stage-dir").add(stage_dir);
    second.full_chain(rsa_keys().public_pem, "stage2-");
    ToolResult run2 = run_tool(cert_create_main, second.args());
    ASSERT_EQ(run2.result, 0) << run2.out;
    for (const auto& cert : expected_chain()) {
        // PKCS#1 v1.5 signatures are deterministic, so byte equality shows each answer was placed
        // exactly where a direct signature would be.
        Bytes staged = read_file(second.output_path(cert.option, "stage2-"));
        ASSERT_FALSE(staged.empty()) << cert.option;
        EXPECT_EQ(staged, read_file(direct.output_path(cert.option, "direct-"))) << cert.option;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Digests, StagedSignTest,
    testing::Values(HashCase{"sha256", 202, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                             0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
                    HashCase{"sha384", 186, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                             0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
                    HashCase{"sha512", 170, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                             0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}}),
    [](const testing::TestParamInfo<HashCase>& param) { return std::string(param.param.hash); });

class StageAnswerTest : public testing::Test {
protected:
    void SetUp() override { fs::create_directory(stage_dir); }

    // One stage run for the trusted boot firmware certificate.
    ToolResult run_stage(int stage, const std::string& dir_text, const std::vector<std::string>& keys,
                      const std::string& prefix)
    {
        // Only the keys, the tfw-nvctr counter, the tb-fw image and the tb-fw-cert output are
        // passed, so a run makes one certificate and at most one request.
        CertArgs args(dir);
        args.add("--stage").add(std::to_string(stage)).add("--stage-dir").add(dir_text);
        args.keys(keys).counter("tfw-nvctr").image("tb-fw").output("tb-fw-cert", prefix);
        ToolResult run = run_tool(cert_create_main, args.args());
        // output is read again after every run, so a test can check that a failed run left nothing
        // written.
        output = read_file(args.output_path("tb-fw-cert", prefix));
        return run;
    }

    // Gives an empty string when no request exists, because operator[] inserts a default value.
    std::string request() { return requests(stage_dir)["tb-fw-cert"]; }

    TempDir dir;
    // This member is declared after dir so that dir is built before this initializer calls
    // dir.file.
    std::string stage_dir = dir.file("stage");
    Bytes output;
};

// An answer is used only when it is the signature of this body by the
// certificate's own key.
TEST_F(StageAnswerTest, BadAnswersFailTheRun)
{
    ASSERT_EQ(run_stage(1, stage_dir, rsa_keys().public_pem, "s1-").result, 0);
    ASSERT_TRUE(sign_requests(stage_dir, rsa_keys()));
    std::string answer = request() + ".enc";
    Bytes good = read_file(answer);
    ASSERT_EQ(good.size(), 256u);

    Bytes flipped = good;
    // Flipping a bit at byte 100 keeps the length at 256, so only verification can reject it.
    flipped[100] ^= 0x01;
    Bytes foreign_key_answer;
    {
        std::string foreign = dir.file("foreign.enc");
        // Signs the same request with key 1: a valid RSA operation, but by a key other than the
        // certificate's own.
        shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:none -inkey " + quote(rsa_keys().private_pem[1]) +
              " -in " + quote(request()) + " -out " + quote(foreign));
        foreign_key_answer = read_file(foreign);
        ASSERT_EQ(foreign_key_answer.size(), 256u);
    }
    Bytes long_answer = good;
    long_answer.push_back(0);
    struct Case {
        const char* name;
        Bytes answer;
        std::string message;
    };
    // The first three answers have the right length and must fail verification. The last three are
    // 255, 0 and 257 bytes and must fail the length check.
    const Case cases[] = {
        {"flipped bit", flipped, "Signature in \"" + answer + "\" does not verify"},
        {"another key", foreign_key_answer, "Signature in \"" + answer + "\" does not verify"},
        {"unsigned block", read_file(request()), "Signature in \"" + answer + "\" does not verify"},
        {"short", slice(good, 0, 255), "Signature file \"" + answer + "\" is not 256 bytes long\n"},
        {"empty", Bytes{}, "Signature file \"" + answer + "\" is not 256 bytes long\n"},
        {"long", long_answer, "Signature file \"" + answer + "\" is not 256 bytes long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(answer, c.answer);
        ToolResult run = run_stage(2, stage_dir, rsa_keys().public_pem, "s2-");
        EXPECT_EQ(run.result, 1);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("ERROR:   Cannot create Trusted Boot FW Certificate\n"), std::string::npos);
        EXPECT_TRUE(output.empty());
    }
    // The good answer must then succeed, which shows the failures above came from the answers and
    // not from the stage directory.
    write_file(answer, good);
    ToolResult run = run_stage(2, stage_dir, rsa_keys().public_pem, "s2-");
    EXPECT_EQ(run.result, 0) << run.out;
    EXPECT_FALSE(output.empty());
}

// Names are made absolute from a relative stage directory; a missing
// answer is named in the message.
TEST_F(StageAnswerTest, MissingAnswerIsNamedWithItsAbsolutePath)
{
    std::string saved = fs::current_path().string();
    // Relative stage directories resolve against the working directory, so the test moves into
    // dir. It moves back before any ASSERT, because a failing ASSERT returns early and would leave
    // the process in dir.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ToolResult first = run_stage(1, "./stage/../stage", rsa_keys().public_pem, "s1-");
    // No signer runs between the stages, so the .enc answer is missing. The expected path is the
    // absolute one found through stage_dir, which shows that both relative spellings reach the
    // same folder.
    ToolResult second = run_stage(2, "stage", rsa_keys().public_pem, "s2-");
    ASSERT_EQ(chdir(saved.c_str()), 0);
    ASSERT_EQ(first.result, 0) << first.out;
    ASSERT_FALSE(request().empty());
    EXPECT_EQ(second.result, 1);
    EXPECT_NE(second.out.find("Can not open file \"" + request() + ".enc\" to read\n"), std::string::npos)
        << second.out;
    EXPECT_TRUE(output.empty());
}

TEST_F(StageAnswerTest, RequestsAreRepeatable)
{
    ASSERT_EQ(run_stage(1, stage_dir, rsa_keys().public_pem, "a-").result, 0);
    std::string name = request();
    Bytes block = read_file(name);
    // The request is removed so the second run must write it again. Changing the output prefix
    // must change neither its name nor its bytes.
    fs::remove(name);
    ASSERT_EQ(run_stage(1, stage_dir, rsa_keys().public_pem, "b-").result, 0);
    EXPECT_EQ(request(), name);
    EXPECT_EQ(read_file(name), block);
}

TEST_F(StageAnswerTest, StageDirectoryMustExist)
{
    write_file(dir.file("plain-file"), "x");
    // A missing path and a regular file are both refused with the same message.
    for (const std::string& bad : {dir.file("missing"), dir.file("plain-file")}) {
        SCOPED_TRACE(bad);
        ToolResult run = run_stage(1, bad, rsa_keys().public_pem, "s1-");
        EXPECT_EQ(run.result, 1);
        EXPECT_NE(run.out.find("Stage dir \"" + bad + "\" not exist or have no permissions to write\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("ERROR:   Cannot create Trusted Boot FW Certificate\n"), std::string::npos);
        EXPECT_TRUE(output.empty());
    }
}

// The exchange blocks are 256 bytes: other keys are refused, not overrun.
TEST_F(StageAnswerTest, StagedSigningNeedsRsa2048)
{
    std::vector<std::string> long_rot = rsa_keys().public_pem;
    // Only entry 0 is replaced with a 3072-bit key, and that alone must make both stages fail.
    long_rot[0] = long_rsa_public_key();
    for (const auto& keys : {ec_keys().public_pem, long_rot}) {
        for (int stage : {1, 2}) {
            ToolResult run = run_stage(stage, stage_dir, keys, "s-");
            EXPECT_EQ(run.result, 1);
            EXPECT_NE(run.out.find("Staged signing of tb-fw-cert needs a 2048-bit RSA key\n"), std::string::npos)
                << run.out;
            EXPECT_TRUE(output.empty());
        }
    }
    // No refused run, stage 1 included, may leave a request behind.
    EXPECT_TRUE(requests(stage_dir).empty());
}

}  // namespace
