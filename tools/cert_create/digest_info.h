// Digest algorithms of the certificate tools and the DigestInfo encoding.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <vector>

enum HashAlgorithm { HASH_ALG_SHA256 = 0, HASH_ALG_SHA384 = 1, HASH_ALG_SHA512 = 2 };

const EVP_MD* hash_algorithm_md(int algorithm);

// The DER of DigestInfo {AlgorithmIdentifier (digest OID, NULL), OCTET STRING};
// false when the digest has no object identifier.
bool digest_info_der(const EVP_MD* md, const unsigned char* digest, size_t length,
                     std::vector<unsigned char>& der);
