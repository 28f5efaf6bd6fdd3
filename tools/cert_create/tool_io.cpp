#include "tool_io.h"

#include <openssl/err.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

bool parse_descriptor(const char* text, int& fd)
{
    if (!text || !*text)
        return false;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return false;
    }
    if (value <= STDERR_FILENO)
        return false;
    fd = static_cast<int>(value);
    return true;
}

FilePtr open_descriptor(const char* text, const char* mode)
{
    int fd = -1;
    if (!parse_descriptor(text, fd)) {
        errno = EBADF;
        return nullptr;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0)
        return nullptr;
    FILE* stream = fdopen(copy, mode);
    if (!stream) {
        int saved = errno;
        close(copy);
        errno = saved;
    }
    return FilePtr(stream);
}

ArgvCopy::ArgvCopy(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        args_.push_back(argv[i]);
    args_.push_back(nullptr);
}

void reset_option_parser()
{
    optarg = nullptr;
    optopt = 0;
    optind = 0;
    opterr = 0;
}

namespace {

void print_option_error(int result, char** argv)
{
    const char* element = optind > 0 && argv[optind - 1] ? argv[optind - 1] : "";
    if (result == ':') {
        if (strncmp(element, "--", 2) == 0)
            fprintf(stderr, "%s: option '%s' requires an argument\n", argv[0], element);
        else
            fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt);
    } else if (optopt == 0) {
        fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], element);
    } else {
        fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], optopt);
    }
}

}  // namespace

int next_option(int argc, char** argv, const char* short_options, const option* long_options,
                int* long_index)
{
    // A leading ':' tells a missing argument from an unknown option.
    std::string shorts = std::string(":") + short_options;
    int result = getopt_long(argc, argv, shorts.c_str(), long_options, long_index);
    if (result == '?' || result == ':') {
        print_option_error(result, argv);
        return '?';
    }
    return result;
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
