#include "cert_chain.h"
#include "cert_support.h"
#include "cert_create/cert_create.h"
#include "cert_create/pubkey_generate.h"

#include <gtest/gtest.h>

namespace {

class ToolStateTest : public testing::Test {
protected:
    // The trusted boot firmware certificate of one run.
    ToolResult tb_fw_run(const std::vector<std::string>& extra, const std::string& prefix, Bytes& cert)
    {
        CertArgs args(dir);
        for (const auto& arg : extra)
            args.add(arg);
        args.keys(rsa_keys().private_pem).counter("tfw-nvctr").image("tb-fw").output("tb-fw-cert", prefix);
        ToolResult run = run_tool(cert_create_main, args.args());
        cert = read_file(args.output_path("tb-fw-cert", prefix));
        return run;
    }

    TempDir dir;
};

// Options of one run do not carry into the next.
TEST_F(ToolStateTest, OptionsDoNotCarryOver)
{
    Bytes first;
    Bytes second;
    ToolResult run1 = tb_fw_run({"--hash-alg", "sha512", "--print-cert"}, "a-", first);
    ASSERT_EQ(run1.result, 0);
    ToolResult run2 = tb_fw_run({}, "b-", second);
    ASSERT_EQ(run2.result, 0);
    EXPECT_EQ(run2.out.find("====="), std::string::npos);
    write_file(dir.file("second.der"), second);
    EXPECT_NE(openssl_cert_view(dir.file("second.der")).text.find("sha256WithRSAEncryption"), std::string::npos);

    // Key files named by a key generation run are not a later run's keys.
    std::vector<std::string> keygen = {"cert_create", "--key-alg", "ecdsa", "--new-keys", "--save-keys"};
    for (const char* option : KEY_OPTIONS)
        keygen.insert(keygen.end(), {std::string("--") + option, dir.file(std::string(option) + ".pem")});
    ASSERT_EQ(run_tool(cert_create_main, keygen).result, 0);
    CertArgs bare(dir);
    bare.counter("tfw-nvctr").image("tb-fw").output("tb-fw-cert", "c-");
    ToolResult run3 = run_tool(cert_create_main, bare.args());
    EXPECT_EQ(run3.result, 1);
    EXPECT_NE(run3.out.find("ERROR:   Key 'Root Of Trust key' not specified\n"), std::string::npos);

    // A run of the public key tool without --stage reads a private key again.
    Fd public_key = open_read(rsa_keys().public_pem[0]);
    Fd out1 = open_write(dir.file("pub1.bin"));
    ASSERT_EQ(run_tool(pubkey_generate_main, {"pubkey_generate", "-t", "1", "-f", public_key.text(), "-o", out1.text()})
                  .result,
              0);
    Fd private_key = open_read(rsa_keys().private_pem[0]);
    Fd out2 = open_write(dir.file("pub2.bin"));
    ASSERT_EQ(run_tool(pubkey_generate_main, {"pubkey_generate", "-f", private_key.text(), "-o", out2.text()}).result, 0);
    EXPECT_EQ(read_file(dir.file("pub1.bin")), read_file(dir.file("pub2.bin")));
}

// Failed runs of every kind leave no descriptor and no state behind: a good
// run after them gives the same certificate as the first.
TEST_F(ToolStateTest, RepeatedRunsLeaveNothingBehind)
{
    Bytes reference;
    ASSERT_EQ(tb_fw_run({}, "ref-", reference).result, 0);
    int descriptors = open_descriptor_count();
    for (int round = 0; round < 10; ++round) {
        Bytes ignored;
        EXPECT_EQ(tb_fw_run({"--hash-alg", "md4"}, "f-", ignored).result, 1);
        EXPECT_EQ(tb_fw_run({"--stage", "2", "--stage-dir", dir.path()}, "f-", ignored).result, 1);
        EXPECT_EQ(tb_fw_run({"--hw-config", "999999"}, "f-", ignored).result, 1);
        EXPECT_EQ(tb_fw_run({"--bogus"}, "f-", ignored).result, 1);
        EXPECT_EQ(run_tool(cert_create_main, {"cert_create", "--tb-fw-cert"}).result, 1);
        // A run that stops inside a cluster of letters leaves no half-read cluster.
        EXPECT_EQ(run_tool(cert_create_main, {"cert_create", "-xp"}).result, 1);
        EXPECT_EQ(run_tool(pubkey_generate_main, {"pubkey_generate", "-xs"}).result, 1);
        EXPECT_EQ(run_tool(pubkey_generate_main, {"pubkey_generate", "--from", "999999"}).result, -1);
        Bytes again;
        ToolResult good = tb_fw_run({}, "g-", again);
        ASSERT_EQ(good.result, 0);
        EXPECT_EQ(good.out.find("====="), std::string::npos);
        EXPECT_EQ(again, reference);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

}  // namespace
