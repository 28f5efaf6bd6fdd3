/*
 * Reads a FIP table of contents into FipToc and drives the openssl command line for the security
 * tests. The UUID constants match the text form uuid_text produces, so they work directly with
 * FipToc::find. install_keys and answer_requests rely on rsa_keys() and SAMPLE_KEY_FILES sharing
 * one index order.
 */
#include "support/release_security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

// Uppercase hex in stored byte order, with dashes, as uuid_text writes them.
const char* const UUID_TB_FW = "5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A";
const char* const UUID_NT_FW = "D6D0EEA7-FCEA-D54B-9782-9934F234B6E4";
const char* const UUID_NT_CP = "77C4F476-1B94-417C-B343-B0EA443AACD7";
const char* const UUID_NT_UPDATER = "E78339C0-CBFF-4FF1-96D7-5A9834A92F4C";
const char* const UUID_TRUSTED_KEY_CERT = "827EE890-F860-E411-A1B4-777A21B4F94C";
const char* const UUID_NT_FW_KEY_CERT = "8AD5832A-FB60-E411-8AAF-DF30BBC49859";
const char* const UUID_TB_FW_CERT = "D6E269EA-5D63-E411-8D8C-9FBABE9956A5";
const char* const UUID_NT_FW_CERT = "8EC4C1F3-5D63-E411-A7A9-87EE40B23FA7";
const char* const UUID_NT_CP_CERT = "263102FB-F98E-42F8-98DF-B0E1D3518E54";
const char* const UUID_NT_UPDATER_CERT = "225FF67A-F2BE-4F79-A7C5-FEB597F0DDD4";

// Name i goes with rsa_keys() key i: install_keys writes key i to file i, and answer_requests
// picks signers by the same index.
const char* const SAMPLE_KEY_FILES[8] = {"rot_key.pem",    "trusted_world_key.pem", "non_trusted_world_key.pem",
                                         "scp_fw_key.pem", "soc_fw_key.pem",        "tos_fw_key.pem",
                                         "nt_fw_key.pem",  "nt_os_key.pem"};

namespace {

constexpr uint32_t TOC_NAME = 0xAA640001;
constexpr uint32_t TOC_SERIAL = 0x12345678;
// Header: name at 0, serial at 4, 8-byte flags at 8. Entry: 16-byte UUID, 8-byte offset at 16,
// 8-byte size at 24; its last 8 bytes are not read.
constexpr size_t TOC_HEADER = 16;
constexpr size_t TOC_ENTRY = 40;

// Bytes are folded from the highest address down, so 01 02 with width 2 gives 0x0201. Callers must
// keep at + width within the buffer.
uint64_t little_endian(const Bytes& bytes, size_t at, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = value << 8 | bytes[at + i];
    return value;
}

std::string uuid_text(const Bytes& bytes, size_t at)
{
    std::string text;
    char digits[3];
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping; no byte is reordered.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        snprintf(digits, sizeof digits, "%02X", bytes[at + i]);
        text += digits;
    }
    return text;
}

}  // namespace

const FipTocEntry* FipToc::find(const std::string& uuid) const
{
    // The returned pointer points into entries and stays good only while that vector is unchanged.
    for (const FipTocEntry& entry : entries)
        if (entry.uuid == uuid)
            return &entry;
    return nullptr;
}

std::vector<std::string> FipToc::uuids() const
{
    std::vector<std::string> list;
    for (const FipTocEntry& entry : entries)
        list.push_back(entry.uuid);
    return list;
}

FipToc read_fip(const Bytes& file)
{
    FipToc fip;
    // A short file, or a wrong name or serial, yields no entries and leaves valid unset.
    if (file.size() < TOC_HEADER || little_endian(file, 0, 4) != TOC_NAME || little_endian(file, 4, 4) != TOC_SERIAL)
        return fip;
    fip.flags = little_endian(file, 8, 8);
    // Only whole 40-byte entries are read; running out before the terminator returns with valid
    // unset.
    for (size_t at = TOC_HEADER; at + TOC_ENTRY <= file.size(); at += TOC_ENTRY) {
        FipTocEntry entry{uuid_text(file, at), little_endian(file, at + 16, 8), little_endian(file, at + 24, 8), {}};
        // The all-zero UUID ends the table; its offset becomes end, and only this path sets valid.
        if (entry.uuid == "00000000-0000-0000-0000-000000000000") {
            fip.end = entry.offset;
            fip.valid = true;
            return fip;
        }
        // Written as size <= file.size() - offset so that offset plus size cannot wrap. An
        // out-of-range entry is kept with empty bytes.
        if (entry.offset <= file.size() && entry.size <= file.size() - entry.offset)
            entry.bytes = slice(file, entry.offset, entry.size);
        fip.entries.push_back(entry);
    }
    return fip;
}

void install_keys(const ReleaseTree& tree, bool public_keys)
{
    const KeySet& keys = rsa_keys();
    for (size_t i = 0; i < 8; ++i) {
        Bytes pem = read_file(public_keys ? keys.public_pem[i] : keys.private_pem[i]);
        tree.write(std::string("config/security/key/") + SAMPLE_KEY_FILES[i], std::string(pem.begin(), pem.end()));
    }
}

Bytes sha256_hash_value(const Bytes& data, TempDir& dir)
{
    write_file(dir.file("hashed.bin"), data);
    Bytes digest = openssl_digest("sha256", dir.file("hashed.bin"));
    // SEQUENCE { SEQUENCE { OID sha256, NULL }, OCTET STRING digest }
    Bytes value = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                   0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (unsigned char byte : digest)
        value.push_back(byte);
    return value;
}

std::string public_pem_from_der(const Bytes& spki, const std::string& path)
{
    write_file(path + ".der", spki);
    shell("openssl pkey -pubin -inform DER -in " + quote(path + ".der") + " -out " + quote(path));
    return path;
}

::testing::AssertionResult signed_by(const Bytes& cert, const std::string& signer_pem, TempDir& dir)
{
    // Returns an AssertionResult so EXPECT_TRUE prints which check failed:
    // openssl_verify_self_signed first, then the signature over the tbs bytes with signer_pem.
    std::string path = dir.file("checked.der");
    write_file(path, cert);
    if (!openssl_verify_self_signed(path, dir))
        return ::testing::AssertionFailure() << "openssl verify refuses the certificate";
    CertView view = openssl_cert_view(path);
    if (!openssl_verify("sha256", signer_pem, view.signature, view.tbs, dir))
        return ::testing::AssertionFailure() << "the signature does not verify with " << signer_pem;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> answer_requests(const std::string& stage_dir)
{
    // The signing key of each certificate, by index into KEY_OPTIONS.
    static const std::map<std::string, int> signer = {
        {"tb-fw-cert", 0}, {"trusted-key-cert", 0}, {"nt-fw-key-cert", 2},
        {"nt-fw-cert", 6}, {"nt-cp-cert", 7},       {"nt-updater-cert", 7}};
    // The raw RSA private-key operation on the request, as a signing server
    // would apply it (openssl names it a decryption without padding).
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(stage_dir)) {
        std::string name = file.path().filename().string();
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".hash") != 0)
            continue;
        // The certificate is the name up to its last '-', so "nt-fw-cert-0.hash" gives
        // "nt-fw-cert".
        std::string cert = name.substr(0, name.rfind('-'));
        auto key = signer.find(cert);
        EXPECT_NE(key, signer.end()) << name;
        if (key == signer.end())
            continue;
        bool ok = false;
        // The result is written beside the request as <name>.hash.enc.
        shell("openssl pkeyutl -decrypt -inkey " + quote(rsa_keys().private_pem[static_cast<size_t>(key->second)]) +
                  " -pkeyopt rsa_padding_mode:none -in " + quote(file.path().string()) + " -out " +
                  quote(file.path().string() + ".enc"),
              &ok);
        EXPECT_TRUE(ok) << name;
        names.push_back(cert);
    }
    // directory_iterator has no set order, so sorting makes the list comparable; it holds one name
    // per answered request, with repeats kept.
    std::sort(names.begin(), names.end());
    return names;
}
