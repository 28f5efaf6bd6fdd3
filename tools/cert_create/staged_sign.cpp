/*
 * Signs an item's encoding either directly with the signing context's key or in stages through
 * files in a stage directory. staged_item_sign sets the algorithm identifiers and encodes the
 * item. It feeds the encoding to the signing context and to a plain digest context, then passes
 * both to staged_sign_final. At stage 0 the signing context finishes the signature. At stage 1 a
 * PKCS#1 v1.5 type-1 block holding the digest is written to a request file. At stage 2 a
 * block-sized answer is read back and verified against the key before it becomes the signature.
 */
#include "staged_sign.h"

#include "common/tool_files.h"
#include "core/files.h"
#include "core/crypto_ptr.h"
#include "digest_info.h"

#include <openssl/asn1err.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr size_t DIGEST_TAG_BYTES = 32;
constexpr size_t BLOCK_MIN_PADDING = 8;

// i2d_re_X509_tbs encodes the TBS part afresh instead of reusing a cached encoding, so the
// algorithm identifiers set just before are included.
int encode_tbs(const void* item, unsigned char** der)
{
    return i2d_re_X509_tbs(const_cast<X509*>(static_cast<const X509*>(item)), der);
}

EVP_PKEY* context_key(EVP_MD_CTX* ctx)
{
    EVP_PKEY_CTX* pkey_ctx = EVP_MD_CTX_get_pkey_ctx(ctx);
    return pkey_ctx ? EVP_PKEY_CTX_get0_pkey(pkey_ctx) : nullptr;
}

bool set_algorithm(X509_ALGOR* algorithm, int signature_nid, int key_type)
{
    if (!algorithm)
        return true;
    // RSA algorithm identifiers carry explicit NULL parameters; other key types leave the
    // parameters absent.
    int parameter = key_type == EVP_PKEY_RSA ? V_ASN1_NULL : V_ASN1_UNDEF;
    return X509_ALGOR_set0(algorithm, OBJ_nid2obj(signature_nid), parameter, nullptr) == 1;
}

// Gives two hex characters for each of at most the first DIGEST_TAG_BYTES digest bytes. A 64-byte
// SHA-512 digest yields a 64-character tag taken from its first 32 bytes.
std::string digest_tag(const unsigned char* md, unsigned int length)
{
    std::string tag;
    char hex[3];
    for (size_t i = 0; i < length && i < DIGEST_TAG_BYTES; ++i) {
        snprintf(hex, sizeof hex, "%02x", md[i]);
        tag += hex;
    }
    return tag;
}

bool is_stage_dir(const char* stage_dir)
{
    struct stat st;
    return stage_dir && stat(stage_dir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_request(const std::string& path, const unsigned char* block)
{
    UniqueFile file(fopen(path.c_str(), "wb"));
    if (!file) {
        printf("Can not open file \"%s\" to write\n", path.c_str());
        return false;
    }
    bool written = fwrite(block, 1, STAGE_BLOCK_SIZE, file.get()) == STAGE_BLOCK_SIZE;
    if (fclose(file.release()) != 0 || !written) {
        printf("Can not write file \"%s\"\n", path.c_str());
        return false;
    }
    return true;
}

bool read_answer(const std::string& path, unsigned char* signature)
{
    UniqueFile file(fopen(path.c_str(), "rb"));
    if (!file) {
        printf("Can not open file \"%s\" to read\n", path.c_str());
        return false;
    }
    // If a one-byte read succeeds after the block, the file is longer than a block. The file must
    // hold exactly one block.
    unsigned char extra = 0;
    if (fread(signature, 1, STAGE_BLOCK_SIZE, file.get()) != STAGE_BLOCK_SIZE ||
        fread(&extra, 1, 1, file.get()) != 0) {
        printf("Signature file \"%s\" is not %zu bytes long\n", path.c_str(), STAGE_BLOCK_SIZE);
        return false;
    }
    return true;
}

// The answer must be the signature of this digest by the certificate's key.
bool answer_verifies(EVP_PKEY* key, const EVP_MD* md, const unsigned char* signature,
                     const unsigned char* digest, unsigned int digest_length)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The answer must be a PKCS#1 v1.5 signature of this digest. The raw digest is passed in, and
    // the library adds the DigestInfo itself.
    bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
                    EVP_PKEY_verify(ctx.get(), signature, STAGE_BLOCK_SIZE, digest, digest_length) == 1;
    // Any entries a failed verification left on the library's error queue are dropped, so the
    // false result alone carries the failure.
    ERR_clear_error();
    return verified;
}

bool is_block_key(EVP_PKEY* key, size_t capacity)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_size(key) == STAGE_BLOCK_SIZE &&
           capacity >= STAGE_BLOCK_SIZE;
}

}  // namespace

int staged_x509_sign(X509* cert, EVP_MD_CTX* ctx, int stage, const char* stage_dir, const char* name)
{
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&signature, &outer, cert);
    // The library has no setters for these fields of the certificate itself.
    auto* inner = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert));
    return staged_item_sign(encode_tbs, inner, const_cast<X509_ALGOR*>(outer),
                            const_cast<ASN1_BIT_STRING*>(signature), cert, ctx, stage, stage_dir, name);
}

int staged_item_sign(ItemEncoder encode, X509_ALGOR* algorithm1, X509_ALGOR* algorithm2,
                     ASN1_BIT_STRING* signature, const void* item, EVP_MD_CTX* ctx, int stage,
                     const char* stage_dir, const char* name)
{
    const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
    EVP_PKEY* key = context_key(ctx);
    if (!md || !key) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_CONTEXT_NOT_INITIALISED);
        return 0;
    }
    int signature_nid = NID_undef;
    int key_type = EVP_PKEY_get_base_id(key);
    // The signature algorithm is looked up from the digest and key type. It is written into both
    // identifiers before encoding, because the inner one is part of the encoded bytes.
    if (!OBJ_find_sigid_by_algs(&signature_nid, EVP_MD_get_type(md), key_type) ||
        !set_algorithm(algorithm1, signature_nid, key_type) ||
        !set_algorithm(algorithm2, signature_nid, key_type)) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_DIGEST_AND_KEY_TYPE_NOT_SUPPORTED);
        return 0;
    }
    unsigned char* der = nullptr;
    int der_length = encode(item, &der);
    CryptoBytesPtr hold_der(der);
    // The buffer holds EVP_PKEY_get_size bytes, the largest signature the key makes. Staged
    // signing further requires this size to equal the block size.
    size_t capacity = static_cast<size_t>(EVP_PKEY_get_size(key));
    CryptoBytesPtr buffer(static_cast<unsigned char*>(OPENSSL_malloc(capacity)));
    if (der_length <= 0 || !buffer) {
        ERR_raise(ERR_LIB_ASN1, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    EvpMdCtxPtr digest(EVP_MD_CTX_new());
    size_t length = capacity;
    // The same encoding goes into a separate digest context for the staged path and into the
    // signing context for stage 0.
    bool fed = digest && EVP_DigestInit_ex(digest.get(), md, nullptr) == 1 &&
               EVP_DigestUpdate(digest.get(), der, static_cast<size_t>(der_length)) == 1 &&
               EVP_DigestSignUpdate(ctx, der, static_cast<size_t>(der_length)) == 1;
    bool signed_ok = fed && staged_sign_final(ctx, digest.get(), buffer.get(), &length, stage, stage_dir, name);
    EVP_MD_CTX_reset(ctx);
    if (!signed_ok || !ASN1_BIT_STRING_set(signature, buffer.get(), static_cast<int>(length))) {
        ERR_raise(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return 0;
    }
    // Every bit of the signature counts: no unused bits, none trimmed.
    signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return static_cast<int>(length);
}

int staged_sign_final(EVP_MD_CTX* ctx, EVP_MD_CTX* digest, unsigned char* signature, size_t* length,
                      int stage, const char* stage_dir, const char* name)
{
    if (stage == 0)
        return EVP_DigestSignFinal(ctx, signature, length) == 1;
    EVP_PKEY* key = context_key(ctx);
    if (!key || !is_block_key(key, *length)) {
        printf("Staged signing of %s needs a 2048-bit RSA key\n", name);
        return 0;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_length = 0;
    if (!digest_sign_block(digest, signature, length, md, &md_length))
        return 0;
    if (!is_stage_dir(stage_dir)) {
        printf("Stage dir \"%s\" not exist or have no permissions to write\n", stage_dir ? stage_dir : "");
        return 0;
    }
    // For name "BL2" and a digest starting 3a7f, the path is stage_dir/BL2-3a7f….hash. Stage 2
    // reads that same name with ".enc" appended.
    std::string path =
        absolute_path(std::string(stage_dir) + "/" + name + "-" + digest_tag(md, md_length) + ".hash");
    // At stage 1 the buffer keeps the unsigned padded block, and the result is 1 once the request
    // file is written.
    if (stage == 1)
        return write_request(path, signature);
    if (stage != 2) {
        printf("Invalid stage %d\n", stage);
        return 0;
    }
    path += ".enc";
    if (!read_answer(path, signature))
        return 0;
    if (!answer_verifies(key, EVP_MD_CTX_get0_md(digest), signature, md, md_length)) {
        printf("Signature in \"%s\" does not verify with the certificate's key\n", path.c_str());
        return 0;
    }
    return 1;
}

int digest_sign_block(EVP_MD_CTX* digest, unsigned char* signature, size_t* length,
                      unsigned char* md, unsigned int* md_length)
{
    // A null buffer asks only for the length: it reports 0 bytes and succeeds.
    if (!signature) {
        *length = 0;
        return 1;
    }
    EvpMdCtxPtr copy(EVP_MD_CTX_new());
    // The digest is finished on a copy, so the caller's context keeps its state.
    if (!copy || !EVP_MD_CTX_copy_ex(copy.get(), digest) || !EVP_DigestFinal_ex(copy.get(), md, md_length))
        return 0;
    std::vector<unsigned char> info;
    if (!digest_info_der(EVP_MD_CTX_get0_md(digest), md, *md_length, info)) {
        ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
        return 0;
    }
    if (info.size() + 3 + BLOCK_MIN_PADDING > STAGE_BLOCK_SIZE)
        return 0;
    // The block is 00 01, then 0xFF padding, then 00, then the DigestInfo. With a 256-byte block
    // and SHA-256's 51-byte DigestInfo, the padding is 256 - 3 - 51 = 202 bytes. The check above
    // demands at least 8 padding bytes.
    size_t padding = STAGE_BLOCK_SIZE - 3 - info.size();
    signature[0] = 0x00;
    signature[1] = 0x01;
    memset(signature + 2, 0xFF, padding);
    signature[2 + padding] = 0x00;
    memcpy(signature + 3 + padding, info.data(), info.size());
    *length = STAGE_BLOCK_SIZE;
    return 1;
}
