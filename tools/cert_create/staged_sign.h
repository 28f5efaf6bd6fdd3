// Certificate signing at stage 0 (at once, with the private key) or through
// exchange files with an external signer: stage 1 writes the padded digest of
// each certificate body, stage 2 reads the signer's answer.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

constexpr size_t STAGE_BLOCK_SIZE = 256;

// Signs the certificate (both signature algorithm fields and the signature);
// the context holds the digest and the signing key. The signature length, or
// 0 on failure.
int staged_x509_sign(X509* cert, EVP_MD_CTX* ctx, int stage, const char* stage_dir, const char* name);

// The DER encoding of an item to be signed, re-encoded from its fields.
using ItemEncoder = int (*)(const void* item, unsigned char** der);

int staged_item_sign(ItemEncoder encode, X509_ALGOR* algorithm1, X509_ALGOR* algorithm2,
                     ASN1_BIT_STRING* signature, const void* item, EVP_MD_CTX* ctx, int stage,
                     const char* stage_dir, const char* name);

// Fills the signature buffer (capacity in *length) for the data fed to both
// contexts: ctx signs at stage 0, digest holds the same data for the block.
int staged_sign_final(EVP_MD_CTX* ctx, EVP_MD_CTX* digest, unsigned char* signature, size_t* length,
                      int stage, const char* stage_dir, const char* name);

// The 256-byte PKCS#1 v1.5 type-1 block of the digest in the signature
// buffer, and the digest itself. With no buffer the length is set to 0.
int digest_sign_block(EVP_MD_CTX* digest, unsigned char* signature, size_t* length,
                      unsigned char* md, unsigned int* md_length);
