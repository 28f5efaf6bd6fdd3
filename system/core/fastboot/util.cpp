/*
 * Keeps one error text per thread, created on first use and filled from printf-style formats;
 * fatal_error also prints the message and throws FatalError.
 */
#include "fastboot/util.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

// A pointer, so fastboot_error_free can release a thread's text; the next fastboot_error call then
// makes a fresh empty one.
thread_local std::unique_ptr<std::string> error_text;

std::string format_text(const char* format, va_list args)
{
    va_list copy;
    // The first pass only measures the text and uses up its list, so it works on a copy and the
    // second pass uses the original.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An empty result or an encoding error gives an empty string.
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    // The extra byte lets vsnprintf write its terminator into the string's own terminating slot.
    vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

std::string& fastboot_error()
{
    if (!error_text)
        error_text = std::make_unique<std::string>();
    return *error_text;
}

std::string fastboot_error_copy()
{
    return fastboot_error();
}

void fastboot_error_free()
{
    error_text.reset();
}

void fastboot_set_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fastboot_error() = format_text(format, args);
    va_end(args);
}

void fatal_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string message = format_text(format, args);
    va_end(args);
    fprintf(stderr, "error: %s\n", message.c_str());
    // The printed line keeps trailing newlines; the stored text and the exception drop them, so
    // "disk full\n" is kept as "disk full".
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    fastboot_error() = message;
    throw FatalError(message);
}

double now_seconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // For example, 12 s and 250000 µs give 12.25.
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}
