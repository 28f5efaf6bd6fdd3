#include "cert_chain.h"
#include "cert_support.h"
#include "cert_create/cert_create.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const Bytes SHA256_INFO = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

Bytes digest_info(const std::string& hash, const Bytes& digest)
{
    unsigned char last = hash == "sha256" ? 0x01 : hash == "sha384" ? 0x02 : 0x03;
    auto size = static_cast<unsigned char>(digest.size());
    Bytes info = {0x30, static_cast<unsigned char>(size + 17), 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, last, 0x05, 0x00, 0x04, size};
    for (unsigned char byte : digest)
        info.push_back(byte);
    return info;
}

Bytes counter_der(const std::string& value)
{
    int number = std::stoi(value);
    if (number < 128)
        return {0x02, 0x01, static_cast<unsigned char>(number)};
    return {0x02, 0x02, static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number & 0xff)};
}

std::string public_pem_from_der(const Bytes& der, TempDir& dir, const std::string& name)
{
    std::string der_path = dir.file(name + ".spki.der");
    std::string pem_path = dir.file(name + ".spki.pem");
    write_file(der_path, der);
    shell("openssl pkey -pubin -inform DER -in " + quote(der_path) + " -out " + quote(pem_path));
    return pem_path;
}

struct ChainCase {
    const char* name;
    bool ec;
    const char* key_alg;
    const char* hash;
    const char* signature_text;
};

class CertChainTest : public testing::TestWithParam<ChainCase> {
protected:
    TempDir dir;
};

// Every certificate of a full run, as openssl reads it: fixed body fields,
// the extensions with the right values, and a signature that verifies with
// the key its parent certificate publishes.
TEST_P(CertChainTest, FullChainParsesAndVerifies)
{
    const ChainCase& c = GetParam();
    const KeySet& keys = c.ec ? ec_keys() : rsa_keys();
    CertArgs args(dir);
    args.add("--key-alg").add(c.key_alg).add("--hash-alg").add(c.hash).full_chain(keys.private_pem);
    ToolResult run = run_tool(cert_create_main, args.args());
    ASSERT_EQ(run.result, 0) << run.out << run.err;

    std::map<int, Bytes> published;
    std::vector<CertView> views;
    for (const auto& cert : expected_chain()) {
        views.push_back(openssl_cert_view(args.output_path(cert.option)));
        const CertView& view = views.back();
        SCOPED_TRACE(cert.option);
        ASSERT_FALSE(view.text.empty());
        EXPECT_NE(view.text.find("Serial Number: 72623859790382856 (0x102030405060708)"), std::string::npos);
        EXPECT_NE(view.text.find("Version: 3 (0x2)"), std::string::npos);
        EXPECT_NE(view.text.find("Not Before: Jul 17 00:00:00 2018 GMT"), std::string::npos);
        EXPECT_NE(view.text.find("Not After : Jul 12 00:00:00 2038 GMT"), std::string::npos);
        EXPECT_NE(view.text.find("Issuer: CN = " + cert.cn + "\n"), std::string::npos);
        EXPECT_NE(view.text.find("Subject: CN = " + cert.cn + "\n"), std::string::npos);
        EXPECT_NE(view.text.find(std::string("Signature Algorithm: ") + c.signature_text), std::string::npos);
        EXPECT_NE(view.text.find("CA:FALSE"), std::string::npos);

        ASSERT_EQ(view.extensions.size(), cert.extensions.size() + 3);
        EXPECT_EQ(view.extensions[0].oid, "X509v3 Subject Key Identifier");
        EXPECT_EQ(view.extensions[1].oid, "X509v3 Authority Key Identifier");
        EXPECT_EQ(view.extensions[2].oid, "X509v3 Basic Constraints");
        // The authority key identifier names the certificate's own key.
        EXPECT_EQ(slice(view.extensions[1].value, 4, 20), slice(view.extensions[0].value, 2, 20));
        for (size_t i = 0; i < cert.extensions.size(); ++i) {
            const ExpectedExtension& expected = cert.extensions[i];
            const CertExtension& actual = view.extensions[i + 3];
            SCOPED_TRACE(expected.oid);
            EXPECT_EQ(actual.oid, expected.oid);
            EXPECT_TRUE(actual.critical);
            if (expected.kind == ExpectedExtension::COUNTER) {
                EXPECT_EQ(hex(actual.value), hex(counter_der(counter_value(expected.option))));
            } else if (expected.kind == ExpectedExtension::IMAGE) {
                Bytes digest = openssl_digest(c.hash, dir.file("image-" + expected.option + ".bin"));
                EXPECT_EQ(hex(actual.value), hex(digest_info(c.hash, digest)));
            } else {
                EXPECT_EQ(hex(actual.value), hex(openssl_public_der(keys.private_pem[static_cast<size_t>(expected.key)])));
                published[expected.key] = actual.value;
            }
        }
    }
    // Keys 0 and 7 are trusted from their key files; every other signing key
    // is the one its parent certificate publishes.
    for (size_t i = 0; i < views.size(); ++i) {
        const ExpectedCert& cert = expected_chain()[i];
        SCOPED_TRACE(cert.option);
        std::string signer = keys.public_pem[static_cast<size_t>(cert.key)];
        if (cert.key != 0 && cert.key != 7) {
            ASSERT_EQ(published.count(cert.key), 1u);
            signer = public_pem_from_der(published[cert.key], dir, cert.option);
        }
        EXPECT_TRUE(openssl_verify(c.hash, signer, views[i].signature, views[i].tbs, dir));
        EXPECT_TRUE(openssl_verify_self_signed(args.output_path(cert.option), dir));
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CertChainTest,
                         testing::Values(ChainCase{"rsa_sha256", false, "rsa", "sha256", "sha256WithRSAEncryption"},
                                         ChainCase{"rsa_1_5_sha512", false, "rsa_1_5", "sha512",
                                                   "sha512WithRSAEncryption"},
                                         ChainCase{"ecdsa_sha384", true, "ecdsa", "sha384", "ecdsa-with-SHA384"}),
                         [](const testing::TestParamInfo<ChainCase>& param) { return param.param.name; });

class CertCreateTest : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(CertCreateTest, SameInputsGiveTheSameCertificates)
{
    CertArgs first(dir);
    first.full_chain(rsa_keys().private_pem, "a-");
    ASSERT_EQ(run_tool(cert_create_main, first.args()).result, 0);
    CertArgs second(dir);
    second.full_chain(rsa_keys().private_pem, "b-");
    ASSERT_EQ(run_tool(cert_create_main, second.args()).result, 0);
    for (const auto& cert : expected_chain()) {
        Bytes a = read_file(first.output_path(cert.option, "a-"));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, read_file(second.output_path(cert.option, "b-"))) << cert.option;
    }
}

TEST_F(CertCreateTest, EcdsaBodiesAreTheSame)
{
    CertArgs first(dir);
    first.keys(ec_keys().private_pem).image("tb-fw").counter("tfw-nvctr").output("tb-fw-cert", "a-");
    CertArgs second(dir);
    second.keys(ec_keys().private_pem).image("tb-fw").counter("tfw-nvctr").output("tb-fw-cert", "b-");
    ASSERT_EQ(run_tool(cert_create_main, first.args()).result, 0);
    ASSERT_EQ(run_tool(cert_create_main, second.args()).result, 0);
    CertView a = openssl_cert_view(first.output_path("tb-fw-cert", "a-"));
    CertView b = openssl_cert_view(second.output_path("tb-fw-cert", "b-"));
    ASSERT_FALSE(a.tbs.empty());
    EXPECT_EQ(a.tbs, b.tbs);
}

// A missing optional image gives an all-zero digest; the image is hashed
// from the descriptor's position on.
TEST_F(CertCreateTest, OptionalImageAndImagePosition)
{
    std::string image = dir.file("bl2.bin");
    write_file(image, std::string("HEADER--") + image_content("tb-fw"));
    Fd fd = open_read(image);
    ASSERT_EQ(lseek(fd.get(), 8, SEEK_SET), 8);
    CertArgs args(dir);
    args.keys(rsa_keys().private_pem).counter("tfw-nvctr").output("tb-fw-cert").add("--tb-fw").add(fd.text());
    ToolResult run = run_tool(cert_create_main, args.args());
    ASSERT_EQ(run.result, 0) << run.out;

    write_file(dir.file("rest.bin"), image_content("tb-fw"));
    CertView view = openssl_cert_view(args.output_path("tb-fw-cert"));
    const CertExtension* hash = view.find("1.3.6.1.4.1.4128.2100.201");
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hex(hash->value), hex(digest_info("sha256", openssl_digest("sha256", dir.file("rest.bin")))));
    for (const char* oid : {"1.3.6.1.4.1.4128.2100.202", "1.3.6.1.4.1.4128.2100.203"}) {
        const CertExtension* optional = view.find(oid);
        ASSERT_NE(optional, nullptr) << oid;
        EXPECT_EQ(hex(optional->value), hex(digest_info("sha256", Bytes(32, 0))));
    }
}

struct KeygenCase {
    const char* algorithm;
    const char* text;
};

class KeygenTest : public testing::TestWithParam<KeygenCase> {
protected:
    TempDir dir;
};

TEST_P(KeygenTest, WritesEightPrivateKeysReadableOnlyByTheOwner)
{
    std::vector<std::string> args = {"cert_create", "--key-alg", GetParam().algorithm, "--new-keys", "--save-keys"};
    for (const char* option : KEY_OPTIONS) {
        args.push_back(std::string("--") + option);
        args.push_back(dir.file(std::string(option) + ".pem"));
    }
    write_file(dir.file("rot-key.pem"), "an older key\n");
    ToolResult run = run_tool(cert_create_main, args);
    ASSERT_EQ(run.result, 0) << run.out;
    EXPECT_NE(run.out.find("NOTICE:  Creating new key for 'Root Of Trust key'\n"), std::string::npos);
    std::vector<std::string> texts;
    for (const char* option : KEY_OPTIONS) {
        std::string path = dir.file(std::string(option) + ".pem");
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Bytes pem = read_file(path);
        EXPECT_EQ(std::string(pem.begin(), pem.begin() + 27), "-----BEGIN PRIVATE KEY-----");
        bool ok = false;
        shell("openssl pkey -noout -check -in " + quote(path), &ok);
        EXPECT_TRUE(ok);
        texts.push_back(shell("openssl pkey -noout -text -in " + quote(path)));
        EXPECT_NE(texts.back().find(GetParam().text), std::string::npos);
    }
    EXPECT_NE(texts[0], texts[1]);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 8);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, KeygenTest,
                         testing::Values(KeygenCase{"rsa", "Private-Key: (2048 bit"},
                                         KeygenCase{"rsa_1_5", "publicExponent: 65537"},
                                         KeygenCase{"ecdsa", "ASN1 OID: prime256v1"}),
                         [](const testing::TestParamInfo<KeygenCase>& param) { return std::string(param.param.algorithm); });

// One key that cannot be written fails the run and replaces no key file.
TEST_F(CertCreateTest, KeySaveFailureKeepsTheOldKeys)
{
    std::vector<std::string> args = {"cert_create", "--key-alg", "ecdsa", "--new-keys", "--save-keys"};
    for (const char* option : KEY_OPTIONS) {
        std::string path = dir.file(std::string(option) + ".pem");
        if (std::string(option) == "nt-os-key")
            path = dir.file("missing/nt-os-key.pem");
        else
            write_file(path, "old " + std::string(option) + "\n");
        args.push_back(std::string("--") + option);
        args.push_back(path);
    }
    ToolResult run = run_tool(cert_create_main, args);
    EXPECT_EQ(run.result, 1);
    EXPECT_NE(run.out.find("ERROR:   Cannot create file " + dir.file("missing/nt-os-key.pem") + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("ERROR:   Cannot save Non Trusted OS Content Certificate key\n"), std::string::npos);
    for (int i = 0; i < 7; ++i) {
        Bytes content = read_file(dir.file(std::string(KEY_OPTIONS[i]) + ".pem"));
        EXPECT_EQ(std::string(content.begin(), content.end()), "old " + std::string(KEY_OPTIONS[i]) + "\n");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 7);
}

// With --new-keys the key arguments are not read: the certificate carries a
// key of its own.
TEST_F(CertCreateTest, NewKeysIgnoreTheKeyFiles)
{
    CertArgs args(dir);
    args.add("--new-keys").add("--key-alg").add("ecdsa").keys(rsa_keys().private_pem);
    args.counter("tfw-nvctr").output("trusted-key-cert");
    ToolResult run = run_tool(cert_create_main, args.args());
    ASSERT_EQ(run.result, 0) << run.out;
    CertView view = openssl_cert_view(args.output_path("trusted-key-cert"));
    EXPECT_NE(view.text.find("ecdsa-with-SHA256"), std::string::npos);
    const CertExtension* published = view.find("1.3.6.1.4.1.4128.2100.302");
    ASSERT_NE(published, nullptr);
    EXPECT_NE(hex(published->value), hex(openssl_public_der(rsa_keys().private_pem[1])));
}

TEST_F(CertCreateTest, PrintsCertificates)
{
    CertArgs args(dir);
    args.add("--print-cert").keys(rsa_keys().private_pem).counter("tfw-nvctr").image("tb-fw").output("tb-fw-cert");
    ToolResult run = run_tool(cert_create_main, args.args());
    ASSERT_EQ(run.result, 0) << run.out;
    EXPECT_NE(run.out.find("\n\n=====================================\n\n"), std::string::npos);
    EXPECT_NE(run.out.find("Subject: CN=Trusted Boot FW Certificate\n"), std::string::npos);
    EXPECT_NE(run.out.find("Trusted Boot Firmware hash (SHA256): critical\n"), std::string::npos);
}

TEST_F(CertCreateTest, HelpListsEveryOption)
{
    ToolResult run = run_tool(cert_create_main, {"cert_create", "-h"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out.find("\n\nThe certificate generation tool loads the binary images and\n"), 0u);
    EXPECT_NE(run.out.find("Usage:\n\tcert_create [OPTIONS]\n\nAvailable options:\n"), std::string::npos);
    EXPECT_NE(run.out.find("\t-h,--help                        Print this message and exit\n"), std::string::npos);
    EXPECT_NE(run.out.find("\t-a,--key-alg <arg>               Key algorithm: 'rsa' (default)"), std::string::npos);
    EXPECT_NE(run.out.find("\t--nt-user9-cert <arg>            Non-Trusted USER9 Content Certificate (output file)\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("\t--rot-key <arg>                  Root Of Trust key (input/output file)\n"), std::string::npos);
    size_t lines = 0;
    for (size_t at = run.out.find("\n\t-"); at != std::string::npos; at = run.out.find("\n\t-", at + 1))
        ++lines;
    EXPECT_EQ(lines, 72u);
}

// Writes that fail fail the run; the other certificates are still written.
TEST_F(CertCreateTest, CertificateWriteFailures)
{
    struct Case {
        const char* name;
        int flags;
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {"read-only descriptor", O_RDONLY, nullptr, "ERROR:   Cannot create file "},
        {"full device", O_WRONLY, "/dev/full", "ERROR:   Cannot write file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path ? c.path : dir.file("readonly.der");
        write_file(dir.file("readonly.der"), "");
        Fd bad(open(path.c_str(), c.flags | O_CLOEXEC));
        ASSERT_GE(bad.get(), 0);
        CertArgs args(dir);
        args.keys(rsa_keys().private_pem).counter("tfw-nvctr").image("tb-fw").output("trusted-key-cert");
        args.add("--tb-fw-cert").add(bad.text());
        ToolResult run = run_tool(cert_create_main, args.args());
        EXPECT_EQ(run.result, 1);
        EXPECT_NE(run.out.find(c.message + bad.text() + "\n"), std::string::npos) << run.out;
        EXPECT_FALSE(openssl_cert_view(args.output_path("trusted-key-cert")).tbs.empty());
    }
}

}  // namespace
