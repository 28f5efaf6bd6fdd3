// Key generation and update-package signing through libovrix.so, as a host
// drives them; the results checked with openssl and a FIP reader of the
// published layout.
#include "support/engine_fixture.h"
#include "support/line_names.h"
#include "support/ovrix_host.h"
#include "support/release_security.h"
#include "support/release_tree.h"

#include <ovrix_texts.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Yields bare file names, not paths. The error_code overload turns a missing or unreadable folder
// into an empty set instead of throwing.
std::set<std::string> folder_entries(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

// Keeps only the nine permission bits, so a folder with mode 040700 gives 0700. A failed stat
// gives 0, which matches neither 0700 nor 0600.
mode_t file_mode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class ReleaseSecurity : public EngineFixture {
protected:
    void SetUp() override
    {
        // Stops SetUp when the engine fixture failed, so the sample tree is never built on a
        // broken engine.
        ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
        tree.add_sample();
    }

    // Returns the error text of the keygen event. JsonCpp yields an empty string for a missing
    // "error" member, so "" means the job succeeded. Only the RSA algorithm is requested, so the
    // tree's rsa.json is the security file in play.
    std::string keygen(const ReleaseTree& t)
    {
        Json::Value args;
        args["path"] = t.root();
        args["keyAlg"] = "rsa";
        return run(api.release_keygen, args, OVRIX_EVENT_RELEASE_KEYGEN).json["error"].asString();
    }
    // Builds arguments that sign images/update.pkg for product "secure" in the given variant. The
    // stage tests add stage1/stage2 and stageDir on top of this result.
    Json::Value sign_args(const std::string& output, const std::string& variant = "std")
    {
        Json::Value args;
        args["path"] = tree.root();
        args["product"] = "secure";
        args["variant"] = variant;
        args["input"] = tree.path("images/update.pkg");
        args["output"] = output;
        return args;
    }
    // Returns the whole event so callers can check the "error" member and still print the raw text
    // when it fails.
    HostEvent sign(const Json::Value& args) { return run(api.release_sign, args, OVRIX_EVENT_RELEASE_SIGN); }
    // Index i names the file of keys[i] in the sample security file. Index 7 is the key whose
    // public half checks update signatures below.
    std::string key_path(size_t index) const
    {
        return tree.path(std::string("config/security/key/") + SAMPLE_KEY_FILES[index]);
    }

    // Fresh per test: keygen writes into it and cases rewrite its JSON files.
    ReleaseTree tree;
    // Holds signature outputs and the scratch files that openssl reads.
    TempDir dir;
};

TEST_F(ReleaseSecurity, KeyGenerationMakesTheKeyFolderAndKeysOnlyTheOwnerReads)
{
    // Removing the key folder makes keygen create it. Moving key 0 into root/ also makes it create
    // a nested folder.
    fs::remove_all(tree.path("config/security/key"));
    Json::Value security = tree.read_json("config/security/rsa.json");
    security["keys"][0]["param"] = "root/rot_key.pem";
    tree.write_json("config/security/rsa.json", security);
    ASSERT_EQ(keygen(tree), "");
    EXPECT_EQ(file_mode(tree.path("config/security/key")), 0700u);
    EXPECT_EQ(file_mode(tree.path("config/security/key/root")), 0700u);
    // The seven other default key files plus "root". Key 0's default name must not appear, since
    // its file now lives in root/.
    std::set<std::string> expected(SAMPLE_KEY_FILES + 1, SAMPLE_KEY_FILES + 8);
    expected.insert("root");
    EXPECT_EQ(folder_entries(tree.path("config/security/key")), expected);
    for (size_t i = 0; i < 8; ++i) {
        std::string path = i == 0 ? tree.path("config/security/key/root/rot_key.pem") : key_path(i);
        SCOPED_TRACE(path);
        EXPECT_EQ(file_mode(path), 0600u);
        bool ok = false;
        // openssl pkey -check fails on a malformed or inconsistent key. Its text form states the
        // modulus size, which must be 2048 bits.
        std::string key = shell("openssl pkey -in " + quote(path) + " -noout -check -text", &ok);
        EXPECT_TRUE(ok);
        EXPECT_NE(key.find("Private-Key: (2048 bit"), std::string::npos);
    }
}

TEST_F(ReleaseSecurity, AKeyGenerationThatFailsKeepsTheEarlierKeys)
{
    // A successful first run supplies the eight keys that every failing case must leave untouched.
    ASSERT_EQ(keygen(tree), "");
    std::map<std::string, std::string> earlier;
    for (size_t i = 0; i < 8; ++i)
        earlier[key_path(i)] = text(read_file(key_path(i)));
    // Each case breaks the security file, and optionally puts a blocking file or folder in the key
    // folder, so keygen must fail.
    struct {
        const char* what;
        std::function<void(Json::Value&)> change;  // of the security file
        const char* made;                           // a file (or folder/) placed in the key folder first
        std::vector<std::string> named;             // what a line of the job names
    } cases[] = {
        {"a key path that is a folder", [](Json::Value& s) { s["keys"][7]["param"] = "os_dir"; }, "os_dir/",
         {"os_dir"}},
        {"a key folder that is a file", [](Json::Value& s) { s["keys"][7]["param"] = "blocker/nt_os_key.pem"; },
         "blocker", {"blocker"}},
        {"an option that is no key", [](Json::Value& s) { s["keys"][3]["option"] = "--new-keys"; }, nullptr,
         {"--new-keys", "rsa"}},
        {"a key listed twice", [](Json::Value& s) { s["keys"][3]["option"] = "--rot-key"; }, nullptr,
         {"--rot-key", "rsa"}},
        {"a key file above the key folder", [](Json::Value& s) { s["keys"][5]["param"] = "../tos.pem"; }, nullptr,
         {"../tos.pem"}},
    };
    // Each case starts from this copy, so earlier changes never pile up.
    Json::Value original = tree.read_json("config/security/rsa.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value security = original;
        c.change(security);
        tree.write_json("config/security/rsa.json", security);
        // A trailing slash in "made" asks for a folder, otherwise a plain file. Example: "os_dir/"
        // creates a folder where key 7's file should go.
        std::string made = c.made ? tree.path(std::string("config/security/key/") + c.made) : "";
        if (!made.empty() && made.back() == '/')
            fs::create_directory(made);
        else if (!made.empty())
            tree.write(std::string("config/security/key/") + c.made, "a file");
        // Taken after the blocker is placed, so only entries that keygen adds or removes show up
        // as a difference.
        std::set<std::string> before = folder_entries(tree.path("config/security/key"));
        EXPECT_EQ(keygen(tree), OVRIX_RELEASE_KEYGEN_FAILED);
        // Some line of the job must name the listed strings, such as the bad option together with
        // the algorithm.
        EXPECT_TRUE(a_line_names(job_lines(), c.named));
        EXPECT_EQ(folder_entries(tree.path("config/security/key")), before);  // nothing left aside
        // Every key keeps its earlier bytes, so a failed run replaces none of them.
        for (const auto& [path, content] : earlier)
            EXPECT_EQ(text(read_file(path)), content) << path;
        // Removed so the next case does not meet this blocker.
        if (!made.empty())
            fs::remove_all(made);
    }
    // The "../tos.pem" case must not have written a file beside the key folder.
    EXPECT_FALSE(fs::exists(tree.path("config/security/tos.pem")));
}

// The signature file of an update package: the package and its certificate,
// signed with the nt-os key and bound to the package by its hash.
void expect_signature(const Bytes& file, const Bytes& package, const std::string& signer_pem, int counter,
                      TempDir& dir)
{
    // Parses the FIP header and table of contents, plus each entry's bytes.
    FipToc fip = read_fip(file);
    ASSERT_TRUE(fip.valid);
    EXPECT_EQ(fip.flags, 0u);
    // Exactly two entries, in this order: the updater image, then its certificate.
    ASSERT_EQ(fip.uuids(), (std::vector<std::string>{UUID_NT_UPDATER, UUID_NT_UPDATER_CERT}));
    const FipTocEntry& member = fip.entries[0];
    const FipTocEntry& cert = fip.entries[1];
    EXPECT_EQ(member.offset, 136u);
    // The package is embedded byte for byte.
    EXPECT_EQ(hex(member.bytes), hex(package));
    // The certificate starts at the end of the package, rounded up to a multiple of 4. Example: a
    // 1001-byte package ends at 1137, so the certificate starts at 1140.
    EXPECT_EQ(cert.offset, (136 + package.size() + 3) / 4 * 4);
    // The file ends at the certificate's end, padded to 4, with nothing after it.
    EXPECT_EQ(file.size(), cert.offset + (cert.size + 3) / 4 * 4);
    // The certificate's signature must verify with the given public key.
    EXPECT_TRUE(signed_by(cert.bytes, signer_pem, dir));
    // Written to disk so openssl can parse it.
    write_file(dir.file("updater.der"), cert.bytes);
    CertView view = openssl_cert_view(dir.file("updater.der"));
    EXPECT_NE(view.text.find("Subject: CN = Non-Trusted UPDATER Content Certificate"), std::string::npos);
    // Asserted first so that a missing extension stops here instead of dereferencing a null
    // result.
    ASSERT_NE(view.find("1.3.6.1.4.1.4128.2100.8005"), nullptr);
    EXPECT_EQ(hex(view.find("1.3.6.1.4.1.4128.2100.8005")->value), hex(sha256_hash_value(package, dir)));
    ASSERT_NE(view.find("1.3.6.1.4.1.4128.2100.2"), nullptr);
    // The value is a DER INTEGER of one byte (tag 02, length 01) holding the counter, so counter 3
    // gives 02 01 03.
    EXPECT_EQ(hex(view.find("1.3.6.1.4.1.4128.2100.2")->value),
              hex(Bytes{0x02, 0x01, static_cast<unsigned char>(counter)}));
}

TEST_F(ReleaseSecurity, AnUpdatePackageSignatureVerifies)
{
    ASSERT_EQ(keygen(tree), "");
    // Derives the PEM public half of key 7 for the signature check.
    std::string nt_os = shell("openssl pkey -in " + quote(key_path(7)) + " -pubout");
    write_file(dir.file("nt_os.pub.pem"), nt_os);
    // Each variant must carry its own counter: 3 for std, 4 for rollback.
    for (const auto& [variant, counter] : {std::pair<const char*, int>{"std", 3}, {"rollback", 4}}) {
        SCOPED_TRACE(variant);
        // Each variant gets a separate output so both files exist at the end.
        std::string output = dir.file(std::string(variant) + ".sig");
        HostEvent e = sign(sign_args(output, variant));
        EXPECT_EQ(e.json.isMember("error"), false) << e.text;
        expect_signature(read_file(output), read_file(tree.path("images/update.pkg")), dir.file("nt_os.pub.pem"),
                         counter, dir);
    }
    // Signing the rollback variant did not remove the std output.
    EXPECT_EQ(folder_entries(dir.path()).count("std.sig"), 1u);
}

TEST_F(ReleaseSecurity, StagedSigningTakesTheExternalSignersAnswer)
{
    // A staged sign needs keys installed in the tree rather than generated by keygen.
    install_keys(tree, true);
    std::string stage_dir = dir.file("stage");
    fs::create_directory(stage_dir);
    std::string output = dir.file("update.pkg.sig");
    Json::Value first = sign_args(output);
    // Stage one writes signing requests into stageDir and no signature file.
    first["stage1"] = true;
    first["stageDir"] = stage_dir;
    HostEvent e = sign(first);
    ASSERT_FALSE(e.json.isMember("error")) << e.text;
    EXPECT_FALSE(fs::exists(output));
    std::set<std::string> requests = folder_entries(stage_dir);
    ASSERT_EQ(requests.size(), 1u);
    std::string request = *requests.begin();
    // rfind from position 0 tests a prefix: the request name must begin "nt-updater-cert-".
    EXPECT_EQ(request.rfind("nt-updater-cert-", 0), 0u) << request;
    // 256 bytes is one block of a 2048-bit key, the size the raw pkeyutl call below works on.
    EXPECT_EQ(fs::file_size(stage_dir + "/" + request), 256u);
    // Answering writes "<request>.enc" beside each request. Here only the updater certificate is
    // answered.
    EXPECT_EQ(answer_requests(stage_dir), std::vector<std::string>{"nt-updater-cert"});

    Json::Value second = sign_args(output);
    // Stage two reads the answer and writes the signature file to the same output path.
    second["stage2"] = true;
    second["stageDir"] = stage_dir;
    e = sign(second);
    ASSERT_FALSE(e.json.isMember("error")) << e.text;
    Bytes signature = read_file(output);
    // The std variant signs with key 7's public half checking it, at counter 3.
    expect_signature(signature, read_file(tree.path("images/update.pkg")), rsa_keys().public_pem[7], 3, dir);
    // The request is named by the digest of the certificate body it signs.
    write_file(dir.file("signed.der"), read_fip(signature).entries[1].bytes);
    write_file(dir.file("body.der"), openssl_cert_view(dir.file("signed.der")).tbs);
    // The request is named by the hex SHA-256 of the certificate's TBS body, plus ".hash".
    EXPECT_EQ(request, "nt-updater-cert-" + hex(openssl_digest("sha256", dir.file("body.der"))) + ".hash");

    // Answers that are not the signature of that body fail the job and keep
    // the signature file written before.
    std::string answer = stage_dir + "/" + request + ".enc";
    Bytes good = read_file(answer);
    Bytes flipped = good;
    // Flips the lowest bit of byte 100 of a good answer.
    flipped[100] ^= 0x01;
    Bytes wrong_key;
    {
        bool ok = false;
        // A raw private-key operation with key 0 on the request gives an answer of the right
        // length made with the wrong key.
        shell("openssl pkeyutl -decrypt -inkey " + quote(rsa_keys().private_pem[0]) +
                  " -pkeyopt rsa_padding_mode:none -in " + quote(stage_dir + "/" + request) + " -out " +
                  quote(dir.file("wrong.enc")),
              &ok);
        ASSERT_TRUE(ok);
        wrong_key = read_file(dir.file("wrong.enc"));
    }
    // Bad answers: a corrupted one, a wrong-key one, lengths of 255 and 257 on either side of 256,
    // and no answer at all.
    struct {
        const char* what;
        Bytes answer;
        bool present;
    } cases[] = {
        {"one bit changed", flipped, true},
        {"signed with another key", wrong_key, true},
        {"one byte short", slice(good, 0, 255), true},
        {"one byte more", [&] { Bytes b = good; b.push_back(0); return b; }(), true},
        {"missing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.present)
            write_file(answer, c.answer);
        else
            fs::remove(answer);
        // Reruns stage two on the same stage folder, so the only thing that differs is the answer
        // file.
        e = sign(second);
        EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_SIGN_FAILED) << e.text;
        // Some job line names the answer file's path.
        EXPECT_TRUE(a_line_names(job_lines(), {answer})) << answer;
        // The signature from the good run stays byte for byte, so a failed run does not overwrite
        // it.
        EXPECT_EQ(hex(read_file(output)), hex(signature));
        EXPECT_EQ(folder_entries(dir.path()).count("update.pkg.sig"), 1u);
    }
}

size_t open_descriptors()
{
    // Linux-only. Any descriptor held by the listing itself is counted every time, so only
    // differences between two counts mean anything.
    return folder_entries("/proc/self/fd").size();
}

TEST_F(ReleaseSecurity, FailedSigningLeavesNoOutputDescriptorOrTemporaryFile)
{
    ASSERT_EQ(keygen(tree), "");
    ReleaseTree temp;
    // Copied into a string because setenv may invalidate the pointer that getenv returns.
    const char* saved = getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", temp.root().c_str(), 1);
    // The "out" folder does not exist yet, so every case below also meets a missing output folder.
    // The case with no changes fails on that alone.
    std::string output = dir.file("out/update.pkg.sig");
    struct {
        const char* what;
        std::function<void(Json::Value&)> args;
        std::function<void(ReleaseTree&)> tree;
        std::vector<std::string> named;  // what a line of the job names
    } cases[] = {
        {"a product that does not exist", [](Json::Value& a) { a["product"] = "nope"; }, nullptr, {}},
        {"a variant that does not exist", [](Json::Value& a) { a["variant"] = "nope"; }, nullptr, {"nope"}},
        {"an input that does not exist", [&](Json::Value& a) { a["input"] = tree.path("images/none.pkg"); }, nullptr,
         {"update_pkg"}},
        {"an output folder that does not exist", nullptr, nullptr, {output}},
        {"a security file of seven keys", nullptr,
         [](ReleaseTree& t) {
             Json::Value s = t.read_json("config/security/rsa.json");
             // Drops the last key, the one the job names as the Non Trusted OS content certificate
             // key.
             s["keys"].resize(7);
             t.write_json("config/security/rsa.json", s);
         },
         {"Non Trusted OS Content Certificate key"}},
        {"an option that is no key", nullptr,
         [](ReleaseTree& t) {
             Json::Value s = t.read_json("config/security/rsa.json");
             s["keys"][2]["option"] = "--save-keys";
             t.write_json("config/security/rsa.json", s);
         },
         {"--save-keys", "rsa"}},
        {"a product without a security file", nullptr,
         [](ReleaseTree& t) {
             Json::Value p = t.read_json("config/product/secure.json");
             // Switches the product from rsa to ecdsa, the case's product without a security file.
             p["keyAlg"] = "ecdsa";
             t.write_json("config/product/secure.json", p);
         },
         {}},
    };
    // A first call lets the engine open descriptors it keeps, so they are already in the baseline
    // count.
    sign(sign_args(output));  // the engine's own descriptors settle
    size_t before = open_descriptors();
    Json::Value security = tree.read_json("config/security/rsa.json");
    Json::Value product = tree.read_json("config/product/secure.json");
    // Three rounds, so a descriptor leaked on each call would make the count grow.
    for (int round = 0; round < 3; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.tree)
                c.tree(tree);
            Json::Value args = sign_args(output);
            if (c.args)
                c.args(args);
            HostEvent e = sign(args);
            EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_SIGN_FAILED) << e.text;
            EXPECT_TRUE(c.named.empty() || a_line_names(job_lines(), c.named)) << c.what;
            // A failed sign must not create the output folder.
            EXPECT_FALSE(fs::exists(dir.file("out")));
            // Both files are restored after each case, so a tree change reaches only its own case.
            tree.write_json("config/security/rsa.json", security);
            tree.write_json("config/product/secure.json", product);
        }
        // With the folder present, signing succeeds and leaves the signature file and nothing
        // else.
        fs::create_directory(dir.file("out"));
        EXPECT_FALSE(sign(sign_args(output)).json.isMember("error"));  // and one that succeeds
        EXPECT_EQ(folder_entries(dir.file("out")), std::set<std::string>{"update.pkg.sig"});
        // Removed so the next round's cases again meet a missing folder.
        fs::remove_all(dir.file("out"));
    }
    // Checked only after all rounds, against the count taken after the first call.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(folder_entries(temp.root()).empty());
    // Restores the caller's TMPDIR, or unsets it if there was none.
    if (saved)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(ReleaseSecurity, GenerationFirstStageWritesTheRequestsOfEveryFip)
{
    install_keys(tree, true);
    std::string stage_dir = dir.file("stage");
    fs::create_directory(stage_dir);
    Json::Value args;
    args["path"] = tree.root();
    args["product"] = "secure";
    args["variant"] = "std";
    args["stage1"] = true;
    args["stageDir"] = stage_dir;
    args["output"] = dir.file("package.zip");
    // Stage one of a generate writes a request for every certificate and no package.
    HostEvent e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    EXPECT_FALSE(e.json.isMember("error")) << e.text;
    EXPECT_FALSE(fs::exists(dir.file("package.zip")));
    EXPECT_EQ(answer_requests(stage_dir), (std::vector<std::string>{"nt-cp-cert", "nt-fw-cert", "nt-fw-key-cert",
                                                                    "tb-fw-cert", "trusted-key-cert"}));

    // A stage folder that does not exist fails the job, and a line names that folder.
    args["stageDir"] = dir.file("missing");
    e = run(api.release_generate, args, OVRIX_EVENT_RELEASE_GENERATE);
    EXPECT_EQ(e.json["error"].asString(), OVRIX_RELEASE_GENERATE_FAILED);
    EXPECT_TRUE(a_line_names(job_lines(), {dir.file("missing")}));
}

}  // namespace
