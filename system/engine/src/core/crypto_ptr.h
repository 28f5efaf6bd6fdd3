// Owning pointers for the crypto library's objects and for C streams.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

// The free function is a template argument, so the deleter holds no state and each alias needs no
// deleter object when built.
template <typename T, void (*Free)(T*)>
struct CryptoDeleter {
    void operator()(T* object) const { Free(object); }
};

template <typename T, void (*Free)(T*)>
using CryptoPtr = std::unique_ptr<T, CryptoDeleter<T, Free>>;

using EvpPkeyPtr = CryptoPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = CryptoPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = CryptoPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = CryptoPtr<X509, X509_free>;
using X509ExtensionPtr = CryptoPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509SigPtr = CryptoPtr<X509_SIG, X509_SIG_free>;
using Asn1IntegerPtr = CryptoPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1OctetStringPtr = CryptoPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1TimePtr = CryptoPtr<ASN1_TIME, ASN1_TIME_free>;
using X509NamePtr = CryptoPtr<X509_NAME, X509_NAME_free>;
using BigNumPtr = CryptoPtr<BIGNUM, BN_free>;

// BIO_free returns an int, so it does not fit the void (*)(T*) parameter and is wrapped.
inline void free_bio(BIO* bio) { BIO_free(bio); }
using BioPtr = CryptoPtr<BIO, free_bio>;

// OPENSSL_free is a macro, so it needs a real function before its address can be taken; this alias
// holds byte buffers the library allocated.
inline void free_crypto_bytes(unsigned char* bytes) { OPENSSL_free(bytes); }
using CryptoBytesPtr = CryptoPtr<unsigned char, free_crypto_bytes>;
