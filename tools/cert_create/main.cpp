/*
 * Drives one run of the certificate tool. It registers the built-in and table-driven options and
 * parses the command line into a CertRun. It then checks that each requested certificate has its
 * inputs, loads or creates every key, and builds the extensions and certificates. Finally it can
 * print the certificates, writes them as DER and can save the keys. All table options share one of
 * three values, so the table row is recovered from getopt_long's long index and the option's name.
 * Each step prints its own error and the run returns 1 at the first failure, except that every
 * certificate write is attempted.
 */
#include "cert_create.h"

#include "cert.h"
#include "cmd_opt.h"
#include "digest_info.h"
#include "key.h"
#include "tbb_ext.h"
#include "tbbr_tables.h"
#include "tool_io.h"

#include <openssl/err.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

// Values of the table options: above every letter, and never 0, which the
// parser's diagnostics cannot tell from an unknown option.
constexpr int OPTION_CERT = 0x100;
constexpr int OPTION_KEY = 0x101;
constexpr int OPTION_EXTENSION = 0x102;

// A letter followed by a colon takes an argument. The letters match the values of builtin_options.
const char SHORT_OPTIONS[] = "a:hknps:t:d:";

struct BuiltinOption {
    const char* name;
    int has_arg;
    int value;
    const char* help;
};

const BuiltinOption builtin_options[] = {
    {"help", no_argument, 'h', "Print this message and exit"},
    {"key-alg", required_argument, 'a',
     "Key algorithm: 'rsa' (default) - RSAPSS scheme as per PKCS#1 v2.1, 'rsa_1_5' - RSA PKCS#1 v1.5, 'ecdsa'"},
    {"hash-alg", required_argument, 's', "Hash algorithm : 'sha256' (default), 'sha384', 'sha512'"},
    {"save-keys", no_argument, 'k', "Save key pairs into files. Filenames must be provided"},
    {"new-keys", no_argument, 'n', "Generate new key pairs if no key files are provided"},
    {"print-cert", no_argument, 'p', "Print the certificates in the standard output"},
    {"stage", required_argument, 't', "Generate the certificates in the stage 0, 1, 2"},
    {"stage-dir", required_argument, 'd', "Stage base directory"},
};

// The position of a name is the value stored, so these orders must match KeyAlgorithm,
// HashAlgorithm and the stage numbers 0 to 2.
const char* const key_algorithms[] = {"rsa", "rsa_1_5", "ecdsa"};
const char* const hash_algorithms[] = {"sha256", "sha384", "sha512"};
const char* const stages[] = {"0", "1", "2"};

// Everything one run holds; gone when the run returns.
struct CertRun {
    int key_alg = KEY_ALG_RSA;
    int hash_alg = HASH_ALG_SHA256;
    bool new_keys = false;
    bool save_keys = false;
    bool print_cert = false;
    int stage = 0;
    std::optional<std::string> stage_dir;
    std::array<std::optional<std::string>, KEY_COUNT> key_files;
    std::array<EvpPkeyPtr, KEY_COUNT> keys;
    std::array<std::optional<std::string>, EXTENSION_COUNT> extension_args;
    std::array<std::optional<std::string>, CERT_COUNT> cert_outputs;
    std::array<X509Ptr, CERT_COUNT> certs;
};

enum class Parse { OK, HELP, FAILED };

// Returns the index of the exact, case-sensitive match, or -1; for example, "RSA" is not found.
template <size_t N>
int find_name(const char* const (&names)[N], const char* text)
{
    for (size_t i = 0; i < N; ++i)
        if (strcmp(names[i], text) == 0)
            return static_cast<int>(i);
    return -1;
}

bool add_option(OptionStore& store, const char* name, int has_arg, int value, const char* help)
{
    if (store.add(name, has_arg, value, help))
        return true;
    printf("ERROR:   Out of memory. Please increase CMD_OPT_MAX_NUM\n");
    return false;
}

// Registration order fixes each option's index in the store: built-ins first, then certificates,
// keys and the extensions that have an option name. The TBB extensions are registered only after
// all options were added.
bool fill_option_store(OptionStore& store)
{
    for (const auto& entry : builtin_options)
        if (!add_option(store, entry.name, entry.has_arg, entry.value, entry.help))
            return false;
    for (const auto& cert : cert_table) {
        if (!add_option(store, cert.option, required_argument, OPTION_CERT, cert.help)) {
            printf("ERROR:   Cannot initialize certificates\n");
            return false;
        }
    }
    for (const auto& key : key_table) {
        if (!add_option(store, key.option, required_argument, OPTION_KEY, key.help)) {
            printf("ERROR:   Cannot initialize keys\n");
            return false;
        }
    }
    for (const auto& extension : extension_table) {
        if (extension.option && !add_option(store, extension.option, required_argument, OPTION_EXTENSION, extension.help)) {
            printf("ERROR:   Cannot initialize TBB extensions\n");
            return false;
        }
    }
    if (!register_tbb_extensions()) {
        printf("ERROR:   Cannot initialize TBB extensions\n");
        return false;
    }
    return true;
}

// The long option's name is compared with every row of the chosen table. Each row with that name
// gets the argument, and a repeated option keeps its last argument.
void store_table_argument(CertRun& run, int value, const char* name, const char* argument)
{
    if (value == OPTION_CERT) {
        for (size_t i = 0; i < CERT_COUNT; ++i)
            if (strcmp(cert_table[i].option, name) == 0)
                run.cert_outputs[i] = argument;
    } else if (value == OPTION_KEY) {
        for (size_t i = 0; i < KEY_COUNT; ++i)
            if (strcmp(key_table[i].option, name) == 0)
                run.key_files[i] = argument;
    } else {
        for (size_t i = 0; i < EXTENSION_COUNT; ++i)
            if (extension_table[i].option && strcmp(extension_table[i].option, name) == 0)
                run.extension_args[i] = argument;
    }
}

// Stores a built-in option's value. A name missing from its list gives FAILED after a message, and
// a letter not handled here fails without one.
Parse parse_builtin(CertRun& run, int option, const char* argument)
{
    switch (option) {
    case 'a':
        run.key_alg = find_name(key_algorithms, argument);
        if (run.key_alg < 0) {
            printf("ERROR:   Invalid key algorithm '%s'\n", argument);
            return Parse::FAILED;
        }
        return Parse::OK;
    case 's':
        run.hash_alg = find_name(hash_algorithms, argument);
        if (run.hash_alg < 0) {
            printf("ERROR:   Invalid hash algorithm '%s'\n", argument);
            return Parse::FAILED;
        }
        return Parse::OK;
    case 't':
        run.stage = find_name(stages, argument);
        if (run.stage < 0) {
            printf("ERROR:   Invalid stage '%s'\n", argument);
            return Parse::FAILED;
        }
        return Parse::OK;
    case 'd':
        run.stage_dir = argument;
        return Parse::OK;
    case 'k':
        run.save_keys = true;
        return Parse::OK;
    case 'n':
        run.new_keys = true;
        return Parse::OK;
    case 'p':
        run.print_cert = true;
        return Parse::OK;
    default:
        return Parse::FAILED;
    }
}

Parse parse_options(int argc, char** argv, const OptionStore& store, CertRun& run)
{
    int long_index = -1;
    int option = 0;
    // getopt_long writes the matched entry's index into long_index. That is also the store's
    // index, so store.name tells which table row was meant.
    while ((option = next_option(argc, argv, SHORT_OPTIONS, store.long_options(), &long_index)) != -1) {
        if (option == 'h') {
            store.print_help(argv[0]);
            return Parse::HELP;
        }
        if (option == OPTION_CERT || option == OPTION_KEY || option == OPTION_EXTENSION) {
            store_table_argument(run, option, store.name(long_index), optarg);
            continue;
        }
        // The parser returns '?' for an unknown option and for a missing argument.
        if (option == '?') {
            store.print_help(argv[0]);
            return Parse::FAILED;
        }
        if (parse_builtin(run, option, optarg) == Parse::FAILED)
            return Parse::FAILED;
    }
    return Parse::OK;
}

// Every certificate to be built has what its extensions need.
bool check_cert_inputs(const CertRun& run)
{
    for (size_t c = 0; c < CERT_COUNT; ++c) {
        if (!run.cert_outputs[c])
            continue;
        const CertInfo& cert = cert_table[c];
        for (int e = 0; e < cert.extension_count; ++e) {
            size_t index = static_cast<size_t>(cert.extensions[static_cast<size_t>(e)]);
            const ExtensionInfo& extension = extension_table[index];
            // An extension marked optional counts as given even without an argument.
            bool given = run.extension_args[index].has_value() || extension.optional;
            if (extension.kind == EXT_KIND_NV_COUNTER && !given) {
                printf("ERROR:   Value for '%s' not specified\n", extension.long_name);
                return false;
            }
            if (extension.kind == EXT_KIND_IMAGE_HASH && !given) {
                printf("ERROR:   Image for '%s' not specified\n", extension.long_name);
                return false;
            }
            size_t key = static_cast<size_t>(extension.attribute);
            // A public key extension names its key through attribute. With --new-keys every key is
            // created, so no file is needed.
            if (extension.kind == EXT_KIND_PUBLIC_KEY && !run.new_keys && !run.key_files[key]) {
                printf("ERROR:   Key '%s' required by '%s' not specified\n", key_table[key].description, cert.cn);
                return false;
            }
        }
    }
    return true;
}

bool load_key(CertRun& run, size_t index)
{
    const KeyInfo& key = key_table[index];
    if (!run.key_files[index]) {
        printf("ERROR:   Key '%s' not specified\n", key.description);
        return false;
    }
    const char* file = run.key_files[index]->c_str();
    // Any stage other than 0 reads only the public key, so a file holding just a
    // SubjectPublicKeyInfo is enough there.
    switch (key_load(file, run.stage != 0, run.keys[index])) {
    case KeyLoadResult::LOADED:
        return true;
    case KeyLoadResult::OPEN_FAILED:
        printf("ERROR:   Error opening '%s'\n", file);
        return false;
    case KeyLoadResult::NO_KEY:
        break;
    }
    printf("ERROR:   Cannot load key from %s\n", file);
    printf("ERROR:   Error loading '%s'\n", file);
    return false;
}

bool prepare_keys(CertRun& run)
{
    // Every key in the table is loaded or created, not only those of requested certificates.
    // Without --new-keys, each key option must therefore be given.
    for (size_t i = 0; i < KEY_COUNT; ++i) {
        if (!run.new_keys) {
            if (!load_key(run, i))
                return false;
            continue;
        }
        printf("NOTICE:  Creating new key for '%s'\n", key_table[i].description);
        run.keys[i] = key_create(run.key_alg);
        if (!run.keys[i]) {
            printf("ERROR:   Error creating key '%s'\n", key_table[i].description);
            return false;
        }
    }
    return true;
}

bool make_cert_extensions(const CertRun& run, size_t cert, std::vector<X509ExtensionPtr>& extensions)
{
    const CertInfo& info = cert_table[cert];
    const EVP_MD* md = hash_algorithm_md(run.hash_alg);
    for (int e = 0; e < info.extension_count; ++e) {
        size_t index = static_cast<size_t>(info.extensions[static_cast<size_t>(e)]);
        const ExtensionInfo& extension = extension_table[index];
        // Only public key extensions receive a key, the one their attribute selects.
        // make_tbb_extension may report that nothing was made, and then no extension is added.
        EVP_PKEY* key =
            extension.kind == EXT_KIND_PUBLIC_KEY ? run.keys[static_cast<size_t>(extension.attribute)].get() : nullptr;
        X509ExtensionPtr made;
        ExtensionResult result = make_tbb_extension(index, run.extension_args[index], key, md, made);
        if (result == ExtensionResult::FAILED)
            return false;
        if (result == ExtensionResult::MADE)
            extensions.push_back(std::move(made));
    }
    return true;
}

bool build_certificates(CertRun& run)
{
    // One signing setup serves every certificate of the run. The stage directory stays null when
    // --stage-dir was not given.
    CertSigning signing{hash_algorithm_md(run.hash_alg), run.stage,
                        run.stage_dir ? run.stage_dir->c_str() : nullptr};
    for (size_t c = 0; c < CERT_COUNT; ++c) {
        std::vector<X509ExtensionPtr> extensions;
        // Extensions are made for every row before the output check, so a failing extension stops
        // the run even for a certificate that is not written.
        if (!make_cert_extensions(run, c, extensions))
            return false;
        if (!run.cert_outputs[c])
            continue;
        const CertInfo& info = cert_table[c];
        // The signing key is the key of the issuer row, while the subject key is the row's own
        // key.
        EVP_PKEY* signing_key = run.keys[static_cast<size_t>(cert_table[info.issuer].key)].get();
        run.certs[c] = build_certificate(c, run.keys[static_cast<size_t>(info.key)].get(), signing_key,
                                         extensions, signing);
        if (!run.certs[c]) {
            printf("ERROR:   Cannot create %s\n", info.cn);
            return false;
        }
    }
    return true;
}

void print_certificates(const CertRun& run)
{
    for (const auto& cert : run.certs) {
        if (!cert)
            continue;
        printf("\n\n=====================================\n\n");
        BioPtr text(BIO_new(BIO_s_mem()));
        char* data = nullptr;
        // X509_print fills a memory BIO. Its text is copied out using the length the BIO reports,
        // since that text has no terminator.
        long length = text && X509_print(text.get(), cert.get()) ? BIO_get_mem_data(text.get(), &data) : 0;
        if (length > 0)
            fwrite(data, 1, static_cast<size_t>(length), stdout);
    }
}

bool write_certificate(X509* cert, const std::string& output)
{
    UniqueFile stream = open_fd_stream(output.c_str(), "wb");
    if (!stream) {
        printf("ERROR:   Cannot create file %s\n", output.c_str());
        return false;
    }
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    // The holder frees the buffer i2d_X509 allocated, on every path, including a failed write.
    CryptoBytesPtr hold(der);
    bool written = length > 0 && fwrite(der, 1, static_cast<size_t>(length), stream.get()) ==
                                     static_cast<size_t>(length);
    // The stream is closed in every case. A failed close counts as a failed write, since buffered
    // bytes may not have reached the file.
    if (fclose(stream.release()) != 0 || !written) {
        printf("ERROR:   Cannot write file %s\n", output.c_str());
        return false;
    }
    return true;
}

bool write_certificates(const CertRun& run)
{
    bool written = true;
    // A failed write does not stop the loop, so every other certificate is still attempted.
    for (size_t c = 0; c < CERT_COUNT; ++c)
        if (run.certs[c] && !write_certificate(run.certs[c].get(), *run.cert_outputs[c]))
            written = false;
    return written;
}

int run_cert_create(int argc, char** argv)
{
    // Parsing starts from a reset parser state, since getopt keeps its position between calls.
    reset_option_parser();
    CertRun run;
    OptionStore store;
    if (!fill_option_store(store))
        return 1;
    Parse parsed = parse_options(argc, argv, store, run);
    if (parsed != Parse::OK)
        return parsed == Parse::HELP ? 0 : 1;
    // Loaded keys cannot be saved; saving needs --new-keys.
    if (run.save_keys && !run.new_keys) {
        printf("ERROR:   Only new keys can be saved to disk\n");
        return 1;
    }
    if (!check_cert_inputs(run) || !prepare_keys(run) || !build_certificates(run))
        return 1;
    if (run.print_cert)
        print_certificates(run);
    if (!write_certificates(run))
        return 1;
    // Keys are saved last, and only after every certificate was written.
    if (run.save_keys && !key_save_all(run.keys, run.key_files))
        return 1;
    return 0;
}

}  // namespace

int cert_create_main(int argc, char** argv)
{
    return run_crypto_tool(argc, argv, run_cert_create);
}
