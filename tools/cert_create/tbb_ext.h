// The chain-of-trust extensions: object identifiers and their values.
#pragma once

#include "core/crypto_ptr.h"

#include <optional>
#include <string>

// Registers the extensions' object identifiers and value methods with the
// crypto library; once per process, later calls reuse the registration.
// False after the crypto library's errors are printed.
bool register_tbb_extensions();

enum class ExtensionResult { MADE, LEFT_OUT, FAILED };

// The critical X.509 extension of one row of the extension table: the
// counter value or the hash of the image named by the argument, or the
// public key. FAILED after its message.
ExtensionResult make_tbb_extension(size_t index, const std::optional<std::string>& argument,
                                   EVP_PKEY* key, const EVP_MD* md, X509ExtensionPtr& extension);
