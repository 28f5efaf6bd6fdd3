/*
 * Writes fiptool's diagnostic lines to the error stream. A file-local flag set by fip_set_verbose
 * decides whether debug lines appear. Warnings always print. The fatal forms print an ERROR line
 * and then throw FipFailure, which fiptool_main turns into the result 1.
 */
#include "fiptool/fip_log.h"

#include "common/tool_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The state shared by fip_set_verbose, fip_verbose and fip_debug.
bool verbose_run = false;

void write_line(const char* level, const std::string& message)
{
    fprintf(stderr, "%s: %s\n", level, message.c_str());
}

}  // namespace

void fip_set_verbose(bool verbose)
{
    verbose_run = verbose;
}

bool fip_verbose()
{
    return verbose_run;
}

void fip_debug(const char* format, ...)
{
    if (!verbose_run)
        return;
    va_list args;
    va_start(args, format);
    write_line("DEBUG", format_text(format, args));
    va_end(args);
}

void fip_warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("WARN", format_text(format, args));
    va_end(args);
}

void fip_fatal(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write_line("ERROR", format_text(format, args));
    va_end(args);
    throw FipFailure();
}

void fip_fatal_errno(const char* format, ...)
{
    // errno is saved before any other call, because formatting the message could overwrite it.
    int error = errno;
    va_list args;
    va_start(args, format);
    std::string message = format_text(format, args);
    va_end(args);
    write_line("ERROR", message + ": " + strerror(error));
    throw FipFailure();
}
