/*
 * Maps the tool's hash choice to a digest, and wraps a finished digest in the DER DigestInfo that
 * PKCS#1 v1.5 signatures carry.
 */
#include "digest_info.h"

#include "core/crypto_ptr.h"

#include <openssl/objects.h>

const EVP_MD* hash_algorithm_md(int algorithm)
{
    switch (algorithm) {
    case HASH_ALG_SHA384:
        return EVP_sha384();
    case HASH_ALG_SHA512:
        return EVP_sha512();
    // Any other value, including an out-of-range one, falls back to SHA-256.
    default:
        return EVP_sha256();
    }
}

bool digest_info_der(const EVP_MD* md, const unsigned char* digest, size_t length,
                     std::vector<unsigned char>& der)
{
    ASN1_OBJECT* object = OBJ_nid2obj(EVP_MD_get_type(md));
    if (!object || OBJ_length(object) == 0)
        return false;
    X509SigPtr info(X509_SIG_new());
    if (!info)
        return false;
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(info.get(), &algorithm, &value);
    // The parameters are an explicit NULL. For SHA-256 the whole encoding is 51 bytes: a 19-byte
    // header before the 32-byte digest.
    if (!X509_ALGOR_set0(algorithm, object, V_ASN1_NULL, nullptr) ||
        !ASN1_OCTET_STRING_set(value, digest, static_cast<int>(length)))
        return false;
    unsigned char* encoded = nullptr;
    int encoded_length = i2d_X509_SIG(info.get(), &encoded);
    if (encoded_length <= 0)
        return false;
    CryptoBytesPtr hold(encoded);
    der.assign(encoded, encoded + encoded_length);
    return true;
}
