/*
 * Creates RSA or EC key pairs through parameter-driven generation, reads one PEM key from a
 * stream, and saves a set of keys as private-key PEM files. Saving runs in two passes. First, each
 * key is written to its own temporary file beside its target. Only when every write succeeded are
 * the temporaries renamed over the targets, and any temporary still left is then unlinked.
 */
#include "key.h"

#include "tool_io.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned RSA_KEY_BITS = 2048;
constexpr unsigned RSA_KEY_EXPONENT = 65537;

// Key generation is initialized before the parameters are applied, because the context takes them
// only after init. Each failure prints its own message and yields null.
EvpPkeyPtr generate(const char* type, OSSL_PARAM* params, const char* create_error,
                    const char* assign_error, const char* generate_error)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        printf("%s", create_error);
        return nullptr;
    }
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) {
        printf("%s", assign_error);
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) {
        printf("%s", generate_error);
        return nullptr;
    }
    return EvpPkeyPtr(key);
}

EvpPkeyPtr create_rsa_key()
{
    unsigned bits = RSA_KEY_BITS;
    unsigned exponent = RSA_KEY_EXPONENT;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
        OSSL_PARAM_construct_end(),
    };
    return generate("RSA", params, "Cannot create RSA key\n", "Cannot assign RSA exponent\n",
                    "Cannot generate RSA key\n");
}

EvpPkeyPtr create_ec_key()
{
    // These are writable arrays because OSSL_PARAM_construct_utf8_string takes a non-const buffer.
    // A size of 0 lets the library measure the string.
    char curve[] = "prime256v1";
    char encoding[] = "named_curve";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
        OSSL_PARAM_construct_end(),
    };
    return generate("EC", params, "Cannot create EC key\n", "Cannot assign EC key\n",
                    "Cannot generate EC key\n");
}

// Encrypted keys are refused instead of prompting on a terminal.
int no_passphrase(char*, int, int, void*)
{
    return 0;
}

// A new 0600 file beside the target, holding the key; empty on failure.
std::string write_key_file(EVP_PKEY* key, const std::string& target)
{
    // The buffer gets the target, then ".XXXXXX" with its NUL, which sizeof counts. This gives
    // mkostemp a writable template: target "k.pem" becomes "k.pem.XXXXXX", and the Xs are replaced
    // in place.
    std::vector<char> name(target.begin(), target.end());
    const char suffix[] = ".XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    // The mode is set on the descriptor before any key byte is written. If fchmod or fdopen fails,
    // no stream owns the descriptor, so it is closed here.
    UniqueFile file(fchmod(fd, 0600) == 0 ? fdopen(fd, "wb") : nullptr);
    if (!file)
        close(fd);
    // Flushing and fsync put the key on disk before a rename can expose it. A failed close also
    // counts as a failed write.
    bool written = file && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) &&
                   fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
    if (file && fclose(file.release()) != 0)
        written = false;
    if (!written) {
        unlink(name.data());
        return {};
    }
    return name.data();
}

void remove_files(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (!name.empty())
            unlink(name.c_str());
}

}  // namespace

EvpPkeyPtr key_create(int algorithm)
{
    switch (algorithm) {
    case KEY_ALG_RSA:
    // Both RSA choices get the same 2048-bit key with exponent 65537.
    case KEY_ALG_RSA_1_5:
        return create_rsa_key();
    case KEY_ALG_ECDSA:
        return create_ec_key();
    default:
        printf("Invalid key type\n");
        return nullptr;
    }
}

KeyLoadResult key_load(const char* file, bool public_only, EvpPkeyPtr& key)
{
    UniqueFile stream = open_fd_stream(file, "rb");
    if (!stream)
        return KeyLoadResult::OPEN_FAILED;
    // Both readers get no_passphrase, so an encrypted key ends as NO_KEY. The reset also drops any
    // key the caller held before.
    if (public_only)
        key.reset(PEM_read_PUBKEY(stream.get(), nullptr, no_passphrase, nullptr));
    else
        key.reset(PEM_read_PrivateKey(stream.get(), nullptr, no_passphrase, nullptr));
    return key ? KeyLoadResult::LOADED : KeyLoadResult::NO_KEY;
}

bool key_save_all(const std::array<EvpPkeyPtr, KEY_COUNT>& keys,
                  const std::array<std::optional<std::string>, KEY_COUNT>& files)
{
    std::vector<std::string> written(KEY_COUNT);
    bool saved = true;
    for (size_t i = 0; i < KEY_COUNT; ++i) {
        if (!files[i] || files[i]->empty()) {
            printf("ERROR:   Key filename not specified\n");
        } else {
            written[i] = write_key_file(keys[i].get(), *files[i]);
            if (!written[i].empty())
                continue;
            printf("ERROR:   Cannot create file %s\n", files[i]->c_str());
        }
        printf("ERROR:   Cannot save %s\n", key_table[i].description);
        saved = false;
    }
    // The rename pass runs only when every temporary was written. A renamed entry is cleared, so
    // remove_files leaves the new target alone.
    for (size_t i = 0; saved && i < KEY_COUNT; ++i) {
        if (rename(written[i].c_str(), files[i]->c_str()) == 0) {
            written[i].clear();
            continue;
        }
        printf("ERROR:   Cannot create file %s\n", files[i]->c_str());
        printf("ERROR:   Cannot save %s\n", key_table[i].description);
        saved = false;
    }
    remove_files(written);
    return saved;
}
