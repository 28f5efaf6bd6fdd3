// The secure-boot images of the sample product "secure" through the image
// step's own entries: public-key, fuse and FIP images, signed at once or in
// two stages with openssl as the external signer.
#include "release/config/json.h"
#include "release/images/images.h"
#include "release/jobs/generate.h"
#include "release/jobs/signing.h"
#include "release/layout/partition.h"
#include "support/line_names.h"
#include "support/release_security.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

namespace {

// Reads the whole file behind fd with pread, starting at offset 0 and moving up, so the
// descriptor's own file position is never used or moved. The loop stops when pread returns 0 at
// end of file or -1, and keeps whatever was read before that.
Bytes descriptor_bytes(int fd)
{
    Bytes bytes;
    unsigned char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

// A prepared configuration of the sample product "secure".
struct Secure {
    ReleaseConfigSet set;
    // Made inside the capture even when loading fails, so generate and opened can dereference it
    // after any prepare.
    std::unique_ptr<ReleaseConfig> config;
    std::string output;  // what preparing and generating printed

    // Loads the tree's configuration, then prepares product "secure" with the given variant.
    // Because of the short-circuit on ok, preparing runs only when loading succeeded. The stage
    // and stage directory are set after preparing, so they reach generation but not
    // release_prepare_config. Returns false when either step fails, and the printed text is added
    // to output either way.
    bool prepare(const ReleaseTree& tree, const std::string& variant = "std", ReleaseStage stage = RELEASE_STAGE_NONE,
                 const std::string& stage_dir = "")
    {
        ReleaseGenerateArgs args;
        args.product = "secure";
        args.variant = variant;
        bool ok = false;
        output += captured([&] {
            ok = release_load_config(tree.root(), set);
            config = std::make_unique<ReleaseConfig>(set);
            ok = ok && release_prepare_config(args, *config);
        });
        config->stage = stage;
        config->stage_dir = stage_dir;
        return ok;
    }
    // The image's bytes, or nothing (with ok false) when generating failed.
    Bytes generate(const std::string& name, bool* ok = nullptr)
    {
        bool made = false;
        std::string error;
        output += captured([&] {
            // The ReleaseError is caught inside the capture and thrown again outside it. That way,
            // the text printed before the error is already in output when the test sees the
            // exception.
            try {
                made = release_generate_image(name, *config, 1);
            } catch (const ReleaseError& e) {
                error = e.what();
            }
        });
        if (!error.empty())
            throw ReleaseError(error);
        if (ok)
            *ok = made;
        // On success, the bytes come from the descriptor that the store keeps for the image, read
        // in full from its start.
        return made ? descriptor_bytes(release_stored_image(*config, name)->fd.get()) : Bytes();
    }
    // True while the configuration's store holds the named image. The failure cases use it to
    // check that a failed image was left closed.
    bool opened(const std::string& name) { return release_stored_image(*config, name) != nullptr; }
};

Bytes tree_file(const ReleaseTree& tree, const std::string& relative)
{
    return read_file(tree.path(relative));
}

// Changes one image entry of the secure template.
void change_entry(ReleaseTree& tree, const std::string& name, const std::function<void(Json::Value&)>& change)
{
    // Changes every entry of the template's images array whose name matches, then writes the whole
    // template back, so later loads of this tree see the change.
    Json::Value tpl = tree.read_json("config/template/secure.json");
    for (Json::Value& entry : tpl["images"])
        if (entry["name"].asString() == name)
            change(entry);
    tree.write_json("config/template/secure.json", tpl);
}

// The secure product of `tree` prepared, system and cp generated and the
// partitions laid out: what fwcerts is made after.
void prepare_for_fwcerts(Secure& secure, const ReleaseTree& tree)
{
    // ASSERT_* in a void helper only returns from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. The results of generating system and cp
    // are not checked here; only the layout is.
    ASSERT_TRUE(secure.prepare(tree)) << secure.output;
    secure.generate("system");
    secure.generate("cp");
    bool laid_out = false;
    secure.output += captured([&] { laid_out = release_layout_partitions(*secure.config); });
    ASSERT_TRUE(laid_out) << secure.output;
}

class SecureImages : public ::testing::Test {
protected:
    // Each test starts from a fresh sample tree and its own temporary directory, so changes made
    // by one test never reach another.
    void SetUp() override { tree.add_sample(); }

    ReleaseTree tree;
    TempDir dir;
};

const Bytes& root_public_der()
{
    // A function-local static: the DER public key of the first RSA key is computed once and shared
    // by every test in the process.
    static Bytes der = openssl_public_der(rsa_keys().private_pem[0]);
    return der;
}

// The fuse image of the sample template: bits 0 and 9 of bank 0, the digest in
// bank 2 (over bit 255), bit 3 of bank 3.
Bytes expected_fuse(TempDir& dir)
{
    // Four banks of 32 bytes each: bank 0 starts at byte 0, bank 2 at byte 64 and bank 3 at byte
    // 96. Bit 9 of bank 0 is bit 1 of byte 1, which gives 0x02. Bit 3 of bank 3 is bit 3 of byte
    // 96, which gives 0x08.
    Bytes image(128, 0);
    image[0] = 0x01;
    image[1] = 0x02;
    write_file(dir.file("rot.der"), root_public_der());
    // The SHA-256 digest is 32 bytes, so it fills bank 2 from byte 64 to byte 95.
    Bytes digest = openssl_digest("sha256", dir.file("rot.der"));
    std::copy(digest.begin(), digest.end(), image.begin() + 64);
    image[96] = 0x08;
    return image;
}

struct StageCase {
    ReleaseStage stage;
    bool public_keys;
};

// Runs the same checks once for each stage. The rotpk and fuse images must come out equal whether
// the tree holds private keys or, in the two signing stages, keys installed with the public_keys
// flag set.
class KeyImagesAtEveryStage : public SecureImages, public ::testing::WithParamInterface<StageCase> {};

TEST_P(KeyImagesAtEveryStage, AreMadeFromTheRootKey)
{
    install_keys(tree, GetParam().public_keys);
    Secure secure;
    ASSERT_TRUE(secure.prepare(tree, "std", GetParam().stage, dir.path())) << secure.output;
    Bytes pkey = secure.generate("rotpk");
    EXPECT_EQ(pkey.size(), 294u) << secure.output;
    // The rotpk image is exactly the root key's DER public key.
    EXPECT_EQ(hex(pkey), hex(root_public_der()));
    EXPECT_EQ(hex(secure.generate("fuse")), hex(expected_fuse(dir))) << secure.output;
}

INSTANTIATE_TEST_SUITE_P(Stages, KeyImagesAtEveryStage,
                         testing::Values(StageCase{RELEASE_STAGE_NONE, false}, StageCase{RELEASE_STAGE_1, true},
                                         StageCase{RELEASE_STAGE_2, true}),
                         [](const testing::TestParamInfo<StageCase>& param) {
                             // Test names are built from the stage enum's integer value.
                             return "Stage" + std::to_string(static_cast<int>(param.param.stage));
                         });

TEST_F(SecureImages, AVariantChangesTheFuseBits)
{
    install_keys(tree, false);
    Secure secure;
    ASSERT_TRUE(secure.prepare(tree, "rollback")) << secure.output;
    Bytes expected = expected_fuse(dir);
    // Bit 17 is bit 1 of byte 2, so byte 2 becomes 0x02.
    expected[2] = 0x02;  // [[0, 9, 17]] in place of [[0, 9]]
    EXPECT_EQ(hex(secure.generate("fuse")), hex(expected)) << secure.output;
}

TEST_F(SecureImages, KeyImagesThatCannotBeMadeFailWithTheirReason)
{
    // Each case replaces members of one entry and expects generating that image to fail. The named
    // words must appear on some output line; an empty list checks only the failure. The "no-key"
    // case shows that the key name reaches the reason with "--" in front of it, so an empty pkey
    // yields just "--".
    struct {
        const char* entry;
        const char* change;  // JSON members replacing those of the entry
        std::vector<std::string> named;  // what a reason line names
    } cases[] = {
        {"fuse", R"({"fuse": {"bankNum": 2, "bankSize": 256}})", {}},
        {"fuse", R"({"fuse": {"bankNum": 4, "bankSize": 7}})", {}},
        {"fuse", R"({"fuse": {"bankNum": 4, "bankSize": 256, "fuseBits": [[256]]}})", {"256"}},
        {"fuse", R"({"fuse": {"bankNum": 4, "bankSize": 260, "fuseBits": [[], [259]]}})", {"259"}},
        {"fuse", R"({"fuse": {"bankNum": 4, "bankSize": 256, "fuseBits": [[-1]]}})", {"-1"}},
        {"fuse", R"({"fuse": {"bankNum": 4, "bankSize": 256, "fuseBits": [[2.5]]}})", {"2.5"}},
        {"fuse", R"({"fuse": {"bankNum": 4, "bankSize": 256, "fuseBits": [[], [], [], [], [1]]}})", {"fuseBits"}},
        {"fuse", R"({"fuse": {"bankNum": 1000000000, "bankSize": 256}})", {"1000000000"}},
        {"rotpk", R"({"pkey": {"name": "no-key"}})", {"--no-key"}},
        {"rotpk", R"({"pkey": {}})", {"--"}},
    };
    install_keys(tree, false);
    // Each case builds its own tree, because change_entry rewrites the template on disk and the
    // changes would otherwise pile up.
    for (const auto& c : cases) {
        ReleaseTree changed;
        changed.add_sample();
        install_keys(changed, false);
        Json::Value members = release_json(c.change);
        change_entry(changed, c.entry, [&](Json::Value& entry) {
            for (const std::string& name : members.getMemberNames())
                entry[name] = members[name];
        });
        Secure secure;
        ASSERT_TRUE(secure.prepare(changed)) << secure.output;
        bool ok = true;
        secure.generate(c.entry, &ok);
        EXPECT_FALSE(ok) << c.change;
        EXPECT_TRUE(c.named.empty() || a_line_names(secure.output, c.named)) << c.change << "\n" << secure.output;
        // The last printed line names the image whose generation failed.
        EXPECT_TRUE(a_line_names(last_line(secure.output), {c.entry})) << secure.output;  // the image that failed
        EXPECT_FALSE(secure.opened(c.entry));
    }
}

TEST_F(SecureImages, FuseBitsOfTheWrongTypeEndTheJob)
{
    install_keys(tree, false);
    // A string in place of a bank's bit list is a type error. Generating throws ReleaseError
    // instead of returning false with a printed reason.
    change_entry(tree, "fuse", [](Json::Value& entry) { entry["fuse"]["fuseBits"] = release_json(R"([[1], "x"])"); });
    Secure secure;
    ASSERT_TRUE(secure.prepare(tree)) << secure.output;
    EXPECT_THROW(secure.generate("fuse"), ReleaseError);
}

// The FIP of the sample template: BL2 and BL33 with the certificates of
// their chain, each checked from the root key down.
void expect_verified_fip(const Bytes& file, const ReleaseTree& tree, int64_t counter, TempDir& dir)
{
    FipToc fip = read_fip(file);
    ASSERT_TRUE(fip.valid);
    // The two images come first, then the four certificates, in this order.
    EXPECT_EQ(fip.uuids(), (std::vector<std::string>{UUID_TB_FW, UUID_NT_FW, UUID_TRUSTED_KEY_CERT,
                                                     UUID_NT_FW_KEY_CERT, UUID_TB_FW_CERT, UUID_NT_FW_CERT}));
    EXPECT_EQ(fip.flags, uint64_t(1) << 32);  // callBoot2
    // With six table entries, the first member starts at 56 + 40 * 6 = 296, right after the table.
    EXPECT_EQ(fip.entries[0].offset, 56u + 40u * 6u);
    for (const FipTocEntry& entry : fip.entries)
        EXPECT_EQ(entry.offset % 4, 0u) << entry.uuid;
    // The table's recorded end equals the file size, so no bytes follow the last member.
    EXPECT_EQ(fip.end, file.size());
    const Bytes bl2 = fip.find(UUID_TB_FW)->bytes;
    const Bytes bl33 = fip.find(UUID_NT_FW)->bytes;
    EXPECT_EQ(hex(bl2), hex(tree_file(tree, "images/boot.bin")));
    EXPECT_EQ(hex(bl33), hex(tree_file(tree, "images/bl33.bin")));

    // Writes one member to a DER file in dir and reads it back as a certificate view through
    // openssl.
    auto cert = [&](const char* uuid, const std::string& name) {
        std::string path = dir.file(name + ".der");
        write_file(path, fip.find(uuid)->bytes);
        return openssl_cert_view(path);
    };
    CertView trusted = cert(UUID_TRUSTED_KEY_CERT, "trusted-key-cert");
    CertView tb_fw = cert(UUID_TB_FW_CERT, "tb-fw-cert");
    CertView nt_key = cert(UUID_NT_FW_KEY_CERT, "nt-fw-key-cert");
    CertView nt_fw = cert(UUID_NT_FW_CERT, "nt-fw-cert");
    const std::string& root = rsa_keys().public_pem[0];
    // Checks the chain from the root down. The trusted-key and tb-fw certificates are signed by
    // root key 0. The nt-fw-key certificate is signed by the key carried in an extension of the
    // trusted-key certificate. The nt-fw certificate is signed by the key carried in an extension
    // of the nt-fw-key certificate. Each carried key is DER and is turned into PEM before the
    // check.
    EXPECT_TRUE(signed_by(trusted.der, root, dir));
    EXPECT_TRUE(signed_by(tb_fw.der, root, dir));
    const CertExtension* world = trusted.find("1.3.6.1.4.1.4128.2100.303");
    ASSERT_NE(world, nullptr);
    EXPECT_TRUE(signed_by(nt_key.der, public_pem_from_der(world->value, dir.file("world.pem")), dir));
    const CertExtension* content = nt_key.find("1.3.6.1.4.1.4128.2100.1101");
    ASSERT_NE(content, nullptr);
    EXPECT_TRUE(signed_by(nt_fw.der, public_pem_from_der(content->value, dir.file("content.pem")), dir));

    ASSERT_NE(tb_fw.find("1.3.6.1.4.1.4128.2100.201"), nullptr);
    // Each image certificate carries the SHA-256 value of its image, as sha256_hash_value builds
    // it.
    EXPECT_EQ(hex(tb_fw.find("1.3.6.1.4.1.4128.2100.201")->value), hex(sha256_hash_value(bl2, dir)));
    ASSERT_NE(nt_fw.find("1.3.6.1.4.1.4128.2100.1201"), nullptr);
    EXPECT_EQ(hex(nt_fw.find("1.3.6.1.4.1.4128.2100.1201")->value), hex(sha256_hash_value(bl33, dir)));
    // A DER INTEGER with one content byte: tag 0x02, length 1, then the counter, so 3 encodes as
    // 02 01 03. This form only holds for counters from 0 to 127.
    Bytes integer = {0x02, 0x01, static_cast<unsigned char>(counter)};
    ASSERT_NE(trusted.find("1.3.6.1.4.1.4128.2100.1"), nullptr);
    EXPECT_EQ(hex(trusted.find("1.3.6.1.4.1.4128.2100.1")->value), hex(integer));
    ASSERT_NE(nt_fw.find("1.3.6.1.4.1.4128.2100.2"), nullptr);
    EXPECT_EQ(hex(nt_fw.find("1.3.6.1.4.1.4128.2100.2")->value), hex(integer));
}

TEST_F(SecureImages, FipHoldsItsMembersAndTheirChainOfTrust)
{
    install_keys(tree, false);
    // The counter is 3 for the std variant and 4 for rollback, and both counter-bearing
    // certificates must carry it.
    for (const auto& [variant, counter] : {std::pair<const char*, int64_t>{"std", 3}, {"rollback", 4}}) {
        Secure secure;
        ASSERT_TRUE(secure.prepare(tree, variant)) << secure.output;
        Bytes fip = secure.generate("fip");
        ASSERT_FALSE(fip.empty()) << secure.output;
        SCOPED_TRACE(variant);
        expect_verified_fip(fip, tree, counter, dir);
    }
}

TEST_F(SecureImages, StagedFipIsSignedByTheExternalSigner)
{
    install_keys(tree, false);
    Secure direct;
    ASSERT_TRUE(direct.prepare(tree)) << direct.output;
    // The FIP signed in one pass, kept to compare with the staged result.
    Bytes at_once = direct.generate("fip");

    ReleaseTree staged;
    staged.add_sample();
    // The staged tree gets public keys only, so its signatures must come from the external signer
    // answering the requests.
    install_keys(staged, true);
    std::string stage_dir = dir.file("stage");
    std::filesystem::create_directory(stage_dir);
    Secure first;
    ASSERT_TRUE(first.prepare(staged, "std", RELEASE_STAGE_1, stage_dir)) << first.output;
    bool requested = false;
    // Stage 1 writes signing requests into stage_dir instead of producing the FIP.
    first.output += captured([&] { requested = release_generate_stage1(*first.config); });
    ASSERT_TRUE(requested) << first.output;
    EXPECT_FALSE(first.opened("fip"));  // closed by the stage
    // answer_requests answers the written requests and returns their names. There are five, one
    // more than the FIP's four certificates.
    EXPECT_EQ(answer_requests(stage_dir), (std::vector<std::string>{"nt-cp-cert", "nt-fw-cert", "nt-fw-key-cert",
                                                                    "tb-fw-cert", "trusted-key-cert"}));
    // Every file left in the stage directory is 256 bytes long.
    for (const auto& file : std::filesystem::directory_iterator(stage_dir))
        EXPECT_EQ(std::filesystem::file_size(file), 256u) << file.path();

    Secure second;
    // Stage 2 reads the answers from the same directory to build the FIP.
    ASSERT_TRUE(second.prepare(staged, "std", RELEASE_STAGE_2, stage_dir)) << second.output;
    Bytes signed_later = second.generate("fip");
    ASSERT_FALSE(signed_later.empty()) << second.output;
    expect_verified_fip(signed_later, staged, 3, dir);
    EXPECT_EQ(hex(signed_later), hex(at_once));  // PKCS#1 v1.5 is deterministic: the same bytes either way
}

TEST_F(SecureImages, CertificateOnlyFipPointsAtItsMember)
{
    install_keys(tree, false);
    Secure secure;
    // prepare_for_fwcerts asserts inside itself, and ASSERT_NO_FATAL_FAILURE stops this test if
    // any of those assertions failed.
    ASSERT_NO_FATAL_FAILURE(prepare_for_fwcerts(secure, tree));
    Bytes file = secure.generate("fwcerts");
    FipToc fip = read_fip(file);
    ASSERT_TRUE(fip.valid) << secure.output;
    // Two entries: the cp member, listed only by offset and size, and its certificate.
    EXPECT_EQ(fip.uuids(), (std::vector<std::string>{UUID_NT_CP, UUID_NT_CP_CERT}));
    const FipTocEntry* cp = fip.find(UUID_NT_CP);
    EXPECT_EQ(cp->offset, 0x10000u);  // cp lies 64 KiB after fwcerts
    EXPECT_EQ(cp->size, 1500u);
    // With two entries, the certificate follows the table at 56 + 40 * 2 = 136.
    EXPECT_EQ(fip.find(UUID_NT_CP_CERT)->offset, 56u + 40u * 2u);
    EXPECT_EQ(file.size(), fip.end);
    EXPECT_LT(file.size(), 0x10000u);  // the member's bytes stay out

    std::string path = dir.file("nt-cp-cert.der");
    write_file(path, fip.find(UUID_NT_CP_CERT)->bytes);
    CertView cert = openssl_cert_view(path);
    // The cp certificate is signed by key 7 of the RSA set and carries the SHA-256 value of
    // images/cp.bin.
    EXPECT_TRUE(signed_by(cert.der, rsa_keys().public_pem[7], dir));
    ASSERT_NE(cert.find("1.3.6.1.4.1.4128.2100.8001"), nullptr);
    EXPECT_EQ(hex(cert.find("1.3.6.1.4.1.4128.2100.8001")->value),
              hex(sha256_hash_value(tree_file(tree, "images/cp.bin"), dir)));
}

// cp flashed 64 KiB below fwcerts: its offset is the 32-bit difference,
// which the device adds back to the FIP's place.
TEST_F(SecureImages, CertificateOnlyMemberBelowItsFipWrapsItsOffset)
{
    install_keys(tree, false);
    Json::Value layout = tree.read_json("config/partition/secure.json");
    // Swaps the second and third partitions of the first group, which puts cp before fwcerts.
    std::swap(layout["partitions"][0]["partitions"][1], layout["partitions"][0]["partitions"][2]);
    tree.write_json("config/partition/secure.json", layout);
    Secure secure;
    ASSERT_NO_FATAL_FAILURE(prepare_for_fwcerts(secure, tree));
    FipToc fip = read_fip(secure.generate("fwcerts"));
    ASSERT_TRUE(fip.valid) << secure.output;
    const FipTocEntry* cp = fip.find(UUID_NT_CP);
    ASSERT_NE(cp, nullptr);
    // cp lies 0x10000 below fwcerts, and 0 - 0x10000 taken modulo 2^32 gives 0xFFFF0000.
    EXPECT_EQ(cp->offset, 0xFFFF0000u);
}

TEST_F(SecureImages, CertificateOnlyMembersNeedAVirtualStart)
{
    // Each case changes the partition layout; the one case removes vstart from the first group.
    // fwcerts must then fail, with its name on the last line, and stay closed.
    struct {
        const char* what;
        std::function<void(Json::Value&)> change;  // of the layout
    } cases[] = {
        {"no virtual start", [](Json::Value& l) { l["partitions"][0].removeMember("vstart"); }},
    };
    for (const auto& c : cases) {
        ReleaseTree changed;
        changed.add_sample();
        install_keys(changed, false);
        Json::Value layout = changed.read_json("config/partition/secure.json");
        c.change(layout);
        changed.write_json("config/partition/secure.json", layout);
        Secure secure;
        ASSERT_TRUE(secure.prepare(changed)) << secure.output;
        secure.generate("system");
        secure.generate("cp");
        // The layout's result is not checked, since only the failure of fwcerts matters here.
        secure.output += captured([&] { release_layout_partitions(*secure.config); });
        bool ok = true;
        secure.generate("fwcerts", &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(a_line_names(last_line(secure.output), {"fwcerts"})) << c.what << "\n" << secure.output;
        EXPECT_FALSE(secure.opened("fwcerts")) << c.what;
    }
}

TEST_F(SecureImages, PackOnlyFipRunsNoCertificateTool)
{
    // Every sample key file is overwritten with text that is not a key. A pack-only FIP that still
    // ran the certificate tool would fail on them.
    for (const char* key : SAMPLE_KEY_FILES)
        tree.write(std::string("config/security/key/") + key, "not a key: never read");
    change_entry(tree, "fip", [](Json::Value& entry) {
        entry["fip"]["packOnly"] = true;
        entry["fip"]["disableLog"] = true;
        entry["fip"]["align"] = "4KiB";
    });
    Secure secure;
    ASSERT_TRUE(secure.prepare(tree)) << secure.output;
    Bytes file = secure.generate("fip");
    FipToc fip = read_fip(file);
    ASSERT_TRUE(fip.valid) << secure.output;
    // Only the two images are packed; no certificates are added.
    EXPECT_EQ(fip.uuids(), (std::vector<std::string>{UUID_TB_FW, UUID_NT_FW}));
    // Differs from the signed FIP's 1 << 32 in that bit 33 is also set.
    EXPECT_EQ(fip.flags, uint64_t(3) << 32);
    // The two-entry table ends at 136, which 4 KiB alignment rounds up to 4096. The second member
    // starts at the next 4 KiB boundary after the first, 8192.
    EXPECT_EQ(fip.entries[0].offset, 4096u);
    EXPECT_EQ(fip.entries[1].offset, 8192u);
}

TEST_F(SecureImages, FipsThatCannotBeMadeFailWithTheirReason)
{
    // Each case changes a fresh sample tree and expects the FIP to fail at generation, not while
    // preparing. The stage field selects one-pass generation or the second signing stage.
    struct {
        const char* what;
        std::function<void(ReleaseTree&)> change;
        ReleaseStage stage;
        std::vector<std::string> named;  // what a reason line names
    } cases[] = {
        {"an unknown member id",
         [](ReleaseTree& t) {
             change_entry(t, "fip", [](Json::Value& e) { e["fip"]["images"][1]["id"] = "BL99_IMAGE_ID"; });
         },
         RELEASE_STAGE_NONE, {"BL99_IMAGE_ID"}},
        {"a member without an entry",
         [](ReleaseTree& t) {
             change_entry(t, "fip", [](Json::Value& e) { e["fip"]["images"][0]["image"] = "nothing"; });
         },
         RELEASE_STAGE_NONE, {"nothing"}},
        {"a FIP that contains itself",
         [](ReleaseTree& t) {
             change_entry(t, "fip", [](Json::Value& e) { e["fip"]["images"][1]["image"] = "fip"; });
         },
         RELEASE_STAGE_NONE, {}},
        {"a security file with seven keys",
         [](ReleaseTree& t) {
             Json::Value security = t.read_json("config/security/rsa.json");
             // Cutting the key list to seven drops the key that the reason line then names.
             security["keys"].resize(7);
             t.write_json("config/security/rsa.json", security);
         },
         RELEASE_STAGE_NONE, {"Non Trusted OS Content Certificate key"}},
        {"a key file without a key",
         [](ReleaseTree& t) { t.write("config/security/key/nt_fw_key.pem", "garbage"); }, RELEASE_STAGE_NONE, {}},
        {"a second stage without answers", [](ReleaseTree& t) { install_keys(t, true); }, RELEASE_STAGE_2, {}},
        {"a key algorithm that reads like an option",
         [](ReleaseTree& t) {
             Json::Value product = t.read_json("config/product/secure.json");
             Json::Value security = t.read_json("config/security/rsa.json");
             // Sets the same option-like keyAlg in both the product and the security file.
             product["keyAlg"] = security["keyAlg"] = "--new-keys";
             t.write_json("config/product/secure.json", product);
             t.write_json("config/security/rsa.json", security);
         },
         RELEASE_STAGE_NONE, {"--new-keys"}},
        {"a product hash algorithm the tool does not know",
         [](ReleaseTree& t) {
             Json::Value product = t.read_json("config/product/secure.json");
             product["hashAlg"] = "md5";
             t.write_json("config/product/secure.json", product);
         },
         RELEASE_STAGE_NONE, {"md5"}},
    };
    for (const auto& c : cases) {
        ReleaseTree changed;
        changed.add_sample();
        install_keys(changed, false);
        c.change(changed);
        Secure secure;
        // dir.path() is the stage directory for every case. Only the second-stage case reads it,
        // and it holds no answers there.
        ASSERT_TRUE(secure.prepare(changed, "std", c.stage, dir.path())) << c.what << "\n" << secure.output;
        bool ok = true;
        secure.generate("fip", &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(c.named.empty() || a_line_names(secure.output, c.named)) << c.what << "\n" << secure.output;
        EXPECT_TRUE(a_line_names(last_line(secure.output), {"fip"})) << c.what << "\n" << secure.output;
        EXPECT_FALSE(secure.opened("fip")) << c.what;
    }
}

// Options of a security file that the certificate tool must never see.
TEST_F(SecureImages, KeyOptionsOtherThanTheToolsKeysAreRefused)
{
    // Each option must be refused while preparing, before any image is made.
    struct {
        const char* option;
    } cases[] = {{"--new-keys"}, {"--tb-fw-cert"}, {"--rot-key=/tmp/key.pem"}, {"rot-key"}, {"-n"}, {""},
                 {"--nt-os-key"}};
    for (const auto& c : cases) {
        ReleaseTree changed;
        changed.add_sample();
        install_keys(changed, false);
        Json::Value security = changed.read_json("config/security/rsa.json");
        security["keys"][0]["option"] = c.option;
        if (std::string(c.option) == "--nt-os-key")
            security["keys"][0]["option"] = "--rot-key", security["keys"][6]["option"] = "--nt-os-key";
        changed.write_json("config/security/rsa.json", security);
        Secure secure;
        EXPECT_FALSE(secure.prepare(changed)) << c.option;
        // The reason names the security file, and the option.
        std::vector<std::string> named = {"rsa"};
        // An empty option is not added to the list, since an empty word would match any line.
        if (*c.option)
            named.push_back(c.option);
        EXPECT_TRUE(a_line_names(secure.output, named)) << c.option << "\n" << secure.output;
    }
}

}  // namespace
