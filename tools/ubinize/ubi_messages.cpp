/*
 * Formats the tools' messages: errors go to standard error through error_lines, plain messages to
 * standard output. The sys variants add a second line with errno's number and text. The fail
 * variants print and then throw UbiFailure for ubinize_main to catch.
 */
#include "ubinize/ubi_messages.h"

#include "common/tool_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void error_lines(const char* program, const std::string& text, int error)
{
    fprintf(stderr, "%s: error!: %s\n", program, text.c_str());
    // The indent is the program name plus two, so "error N (...)" lines up under "error!:"; -1
    // means no errno line.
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
    // errno is saved before va_start and formatting run, so later calls cannot replace the number
    // reported.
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
