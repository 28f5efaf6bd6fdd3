// Creating, loading and saving the keys of the certificate tool.
#pragma once

#include "core/crypto_ptr.h"
#include "tbbr_tables.h"

#include <array>
#include <optional>
#include <string>

enum KeyAlgorithm { KEY_ALG_RSA = 0, KEY_ALG_RSA_1_5 = 1, KEY_ALG_ECDSA = 2 };

// A new key of the algorithm; null after the reason is printed.
EvpPkeyPtr key_create(int algorithm);

enum class KeyLoadResult { LOADED, OPEN_FAILED, NO_KEY };

// Reads one PEM key from the descriptor named by the text: a private key, or
// a public key (SubjectPublicKeyInfo) when public_only is set.
KeyLoadResult key_load(const char* file, bool public_only, EvpPkeyPtr& key);

// Writes every key as an unencrypted PEM private key to the file named by its
// key option, mode 0600, replacing the files only when all were written.
// False after the messages of the keys that could not be saved.
bool key_save_all(const std::array<EvpPkeyPtr, KEY_COUNT>& keys,
                  const std::array<std::optional<std::string>, KEY_COUNT>& files);
