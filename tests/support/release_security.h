// Checks of the secure-boot images with tools of their own: FIP images read
// by the published layout, certificates and signatures checked with openssl.
#pragma once

#include "support/release_tree.h"
#include "unit/cert/cert_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct FipTocEntry {
    std::string uuid;  // upper-case text form
    uint64_t offset;
    uint64_t size;
    Bytes bytes;  // empty when the entry lies outside the file
};

struct FipToc {
    bool valid = false;  // header, entries and terminator read
    uint64_t flags = 0;
    std::vector<FipTocEntry> entries;
    uint64_t end = 0;  // the terminator's offset
    const FipTocEntry* find(const std::string& uuid) const;
    std::vector<std::string> uuids() const;
};

FipToc read_fip(const Bytes& file);

// UUIDs of the members and certificates the tests look at.
extern const char* const UUID_TB_FW;
extern const char* const UUID_NT_FW;
extern const char* const UUID_NT_CP;
extern const char* const UUID_NT_UPDATER;
extern const char* const UUID_TRUSTED_KEY_CERT;
extern const char* const UUID_NT_FW_KEY_CERT;
extern const char* const UUID_TB_FW_CERT;
extern const char* const UUID_NT_FW_CERT;
extern const char* const UUID_NT_CP_CERT;
extern const char* const UUID_NT_UPDATER_CERT;

// The key file names of config/security/rsa.json, in the order of KEY_OPTIONS.
extern const char* const SAMPLE_KEY_FILES[8];
// Places the openssl-made keys (rsa_keys()) in the tree's key folder: the
// private keys, or only their public halves (the staged flow).
void install_keys(const ReleaseTree& tree, bool public_keys);

// The DER hash structure {sha256 algorithm, digest} of these bytes, as a hash
// extension holds it.
Bytes sha256_hash_value(const Bytes& data, TempDir& dir);

// A PEM public key file made from the DER SubjectPublicKeyInfo.
std::string public_pem_from_der(const Bytes& spki, const std::string& path);

// The certificate (DER) verifies with openssl: its self-signature through
// openssl verify, and its signature over its body with the public key in
// `signer_pem` through openssl dgst -verify.
::testing::AssertionResult signed_by(const Bytes& cert, const std::string& signer_pem, TempDir& dir);

// The external signer of the staged flow: every request "<cert>-<hex>.hash" in
// the folder answered with "<cert>-<hex>.hash.enc", the raw RSA signature
// made by openssl with the private key that signs that certificate. Returns
// the certificate names of the requests.
std::vector<std::string> answer_requests(const std::string& stage_dir);
