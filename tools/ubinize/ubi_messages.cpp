#include "ubinize/ubi_messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string format_text(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

void error_lines(const char* program, const std::string& text, int error)
{
    fprintf(stderr, "%s: error!: %s\n", program, text.c_str());
    if (error >= 0)
        fprintf(stderr, "%*serror %d (%s)\n", static_cast<int>(strlen(program)) + 2, "", error,
                strerror(error));
}

}  // namespace

void ubi_error(const char* program, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    error_lines(program, format_text(format, args), -1);
    va_end(args);
}

void ubi_sys_error(const char* program, const char* format, ...)
{
    int error = errno;
    va_list args;
    va_start(args, format);
    error_lines(program, format_text(format, args), error);
    va_end(args);
}

void ubi_fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    error_lines(UBINIZE, format_text(format, args), -1);
    va_end(args);
    throw UbiFailure();
}

void ubi_sys_fail(const char* format, ...)
{
    int error = errno;
    va_list args;
    va_start(args, format);
    error_lines(UBINIZE, format_text(format, args), error);
    va_end(args);
    throw UbiFailure();
}

void ubi_message(const char* program, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    printf("%s: %s\n", program, text.c_str());
}
