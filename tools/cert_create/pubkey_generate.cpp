/*
 * Runs the public key tool. It registers five options, parses them into a PubkeyRun and loads one
 * key. It then writes that key's public half as DER, or the SHA-256 digest of it, to the output.
 * Any nonzero stage reads the input as a public key rather than a private one.
 */
#include "pubkey_generate.h"

#include "cmd_opt.h"
#include "key.h"
#include "tool_io.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

const char SHORT_OPTIONS[] = "hst:f:o:";
constexpr size_t PUBLIC_KEY_MAX = 4096;

struct PubkeyRun {
    std::optional<std::string> from;
    std::string to = "-1";
    bool digest = false;
    int stage = 0;
};

bool fill_option_store(OptionStore& store)
{
    // The && chain stops at the first failed add, and the caller then returns 1 without a message.
    return store.add("help", no_argument, 'h', "Print this message and exit") &&
           store.add("stage", required_argument, 't', "Extract the pubkey in the stage 0, 1, 2") &&
           store.add("from", required_argument, 'f', "From key file name") &&
           store.add("sha256", no_argument, 's', "Do sha256 hash") &&
           store.add("to", required_argument, 'o', "The output file name");
}

enum class Parse { OK, HELP, FAILED };

Parse parse_options(int argc, char** argv, const OptionStore& store, PubkeyRun& run)
{
    int option = 0;
    // No long index is requested, since every option here carries its own letter.
    while ((option = next_option(argc, argv, SHORT_OPTIONS, store.long_options(), nullptr)) != -1) {
        switch (option) {
        case 'h':
            store.print_help(argv[0]);
            return Parse::HELP;
        case 't':
            // atoi gives 0 for text that is not a number, and any nonzero value selects the
            // public-key read.
            run.stage = atoi(optarg);
            break;
        case 'f':
            run.from = optarg;
            break;
        case 's':
            run.digest = true;
            break;
        case 'o':
            run.to = optarg;
            break;
        // Unknown options and missing arguments arrive here as '?'.
        default:
            store.print_help(argv[0]);
            return Parse::FAILED;
        }
    }
    return Parse::OK;
}

// The DER SubjectPublicKeyInfo of the key, cut to its limit; false after the
// crypto library's errors.
bool public_key_bytes(EVP_PKEY* key, bool digest, std::vector<unsigned char>& bytes)
{
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        print_crypto_errors(stderr);
        return false;
    }
    CryptoBytesPtr hold(der);
    // At most PUBLIC_KEY_MAX bytes are copied, so a longer encoding is cut, and the digest below
    // then covers the cut bytes.
    bytes.assign(der, der + std::min(static_cast<size_t>(length), PUBLIC_KEY_MAX));
    if (!digest)
        return true;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), md, &md_length, EVP_sha256(), nullptr)) {
        print_crypto_errors(stderr);
        return false;
    }
    // The SHA-256 digest replaces the encoding, so the output is 32 bytes long.
    bytes.assign(md, md + md_length);
    return true;
}

bool write_output(const std::string& to, const std::vector<unsigned char>& bytes)
{
    UniqueFile stream = open_fd_stream(to.c_str(), "wb");
    if (!stream) {
        printf("Cannot fdopen file %s\n", to.c_str());
        return false;
    }
    bool written = fwrite(bytes.data(), 1, bytes.size(), stream.get()) == bytes.size();
    // The stream is closed in every case, and a failed close counts as a failed write.
    if (fclose(stream.release()) != 0 || !written) {
        printf("Cannot write file %s\n", to.c_str());
        return false;
    }
    return true;
}

int run_pubkey_generate(int argc, char** argv)
{
    reset_option_parser();
    PubkeyRun run;
    OptionStore store;
    if (!fill_option_store(store))
        return 1;
    Parse parsed = parse_options(argc, argv, store, run);
    if (parsed != Parse::OK)
        return parsed == Parse::HELP ? 0 : 1;
    const char* from = run.from ? run.from->c_str() : "";
    EvpPkeyPtr key;
    // Load failures return -1, while option and encoding failures return 1.
    switch (key_load(from, run.stage != 0, key)) {
    case KeyLoadResult::OPEN_FAILED:
        printf("Cannot open key file %s\n", from);
        return -1;
    case KeyLoadResult::NO_KEY:
        printf("ERROR:   Cannot load key from %s\n", from);
        return -1;
    case KeyLoadResult::LOADED:
        break;
    }
    std::vector<unsigned char> bytes;
    if (!public_key_bytes(key.get(), run.digest, bytes))
        return 1;
    return write_output(run.to, bytes) ? 0 : -1;
}

}  // namespace

int pubkey_generate_main(int argc, char** argv)
{
    return run_crypto_tool(argc, argv, run_pubkey_generate);
}
