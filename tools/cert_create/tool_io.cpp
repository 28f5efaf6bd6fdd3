/*
 * Wraps getopt_long with printed diagnostics, prints the crypto error queue, and runs a tool's
 * entry function under the shared option lock with exceptions caught.
 */
#include "tool_io.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <exception>

int next_option(int argc, char** argv, const char* short_options, const option* long_options,
                int* long_index)
{
    // optind before the call lets the report find the element that failed.
    int index_before = optind;
    int result = getopt_long(argc, argv, short_options, long_options, long_index);
    if (result == '?' || result == ':')
        report_option_error(argv, index_before, short_options, long_options);
    // getopt_long returns ':' only when short_options starts with ':'; callers see '?' either way.
    return result == ':' ? '?' : result;
}

namespace {

int print_error_line(const char* text, size_t length, void* stream)
{
    fprintf(static_cast<FILE*>(stream), "%.*s", static_cast<int>(length), text);
    return 1;
}

}  // namespace

void print_crypto_errors(FILE* stream)
{
    ERR_print_errors_cb(print_error_line, stream);
}

int run_crypto_tool(int argc, char** argv, int (*run)(int argc, char** argv))
{
    if (argc < 1 || !argv || !argv[0])
        return 1;
    int result = 1;
    try {
        ToolRun args(argc, argv);
        result = run(args.argc(), args.argv());
    } catch (const std::exception& error) {
        printf("ERROR:   %s\n", error.what());
    }
    // Without this, errors left by a run, failed or not, would reach the next run on this thread.
    ERR_clear_error();
    // The host's worker thread keeps running: its error queue and random
    // generators go now, not at its end.
    OPENSSL_thread_stop();
    return result;
}
