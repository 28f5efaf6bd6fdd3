// Building one certificate of the chain of trust.
#pragma once

#include "core/crypto_ptr.h"

#include <string>
#include <vector>

struct CertSigning {
    const EVP_MD* md;
    int stage;
    const char* stage_dir;  // null: none
};

// The certificate of one row of the certificate table, with the subject key
// and the signing key, carrying the extensions in order; null after the
// crypto library's errors are printed.
X509Ptr build_certificate(size_t index, EVP_PKEY* subject_key, EVP_PKEY* signing_key,
                          const std::vector<X509ExtensionPtr>& extensions, const CertSigning& signing);
