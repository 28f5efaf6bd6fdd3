/* Link-time wrappers (-Wl,--wrap) of the C output routines used inside the
   library: writes to stdout/stderr go to the log capture, others pass on. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Defined in C++ with C linkage, in log_capture.cpp. */
void log_capture_narrow(const char* data, size_t length);
void log_capture_wide(wchar_t character);

/* With --wrap, the linker resolves these __real_ names to the library's own routines, so output to
   other streams still reaches them. */
int __real_fputc(int c, FILE* stream);
int __real_putc(int c, FILE* stream);
int __real_fputs(const char* s, FILE* stream);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
int __real_vfprintf(FILE* stream, const char* format, va_list args);
int __real___vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);
wint_t __real_fputwc(wchar_t c, FILE* stream);
wint_t __real_putwc(wchar_t c, FILE* stream);
int __real_fputws(const wchar_t* s, FILE* stream);

static int captured(FILE* stream)
{
    /* Only these two streams are captured; every other stream goes to the real routine. */
    return stream == stdout || stream == stderr;
}

static int capture_format(const char* format, va_list args)
{
    char small[1024];
    /* The first vsnprintf consumes args, so a copy is kept for the second pass. */
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(again);
        return length;
    }
    /* A text under 1024 bytes is captured from the stack buffer. A longer one, say 1500 bytes, is
       formatted again into a heap buffer of exactly length + 1. If malloc fails, nothing is
       captured, but the length is still returned. */
    if ((size_t)length < sizeof small) {
        log_capture_narrow(small, (size_t)length);
    } else {
        char* large = malloc((size_t)length + 1);
        if (large) {
            vsnprintf(large, (size_t)length + 1, format, again);
            log_capture_narrow(large, (size_t)length);
            free(large);
        }
    }
    va_end(again);
    /* Returns the length that printf would report, although nothing reaches the stream itself. */
    return length;
}

int __wrap_vfprintf(FILE* stream, const char* format, va_list args)
{
    return captured(stream) ? capture_format(format, args) : __real_vfprintf(stream, format, args);
}

/* The _chk forms are the ones that glibc's _FORTIFY_SOURCE makes printf calls use, so wrapping
   them too catches fortified builds. When the output is captured, the flag is not used. */
int __wrap___vfprintf_chk(FILE* stream, int flag, const char* format, va_list args)
{
    return captured(stream) ? capture_format(format, args)
                            : __real___vfprintf_chk(stream, flag, format, args);
}

int __wrap_fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = __wrap_vfprintf(stream, format, args);
    va_end(args);
    return result;
}

int __wrap___fprintf_chk(FILE* stream, int flag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = __wrap___vfprintf_chk(stream, flag, format, args);
    va_end(args);
    return result;
}

int __wrap_vprintf(const char* format, va_list args)
{
    return __wrap_vfprintf(stdout, format, args);
}

int __wrap___vprintf_chk(int flag, const char* format, va_list args)
{
    return __wrap___vfprintf_chk(stdout, flag, format, args);
}

int __wrap_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = __wrap_vfprintf(stdout, format, args);
    va_end(args);
    return result;
}

int __wrap___printf_chk(int flag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = __wrap___vfprintf_chk(stdout, flag, format, args);
    va_end(args);
    return result;
}

int __wrap_fputc(int c, FILE* stream)
{
    if (!captured(stream))
        return __real_fputc(c, stream);
    char byte = (char)c;
    log_capture_narrow(&byte, 1);
    /* Returns the byte as an unsigned char, as a successful fputc does. */
    return (unsigned char)c;
}

int __wrap_putc(int c, FILE* stream)
{
    return captured(stream) ? __wrap_fputc(c, stream) : __real_putc(c, stream);
}

int __wrap_putchar(int c)
{
    return __wrap_fputc(c, stdout);
}

int __wrap_fputs(const char* s, FILE* stream)
{
    if (!captured(stream))
        return __real_fputs(s, stream);
    log_capture_narrow(s, strlen(s));
    return 0;
}

/* puts always writes to stdout, so its output is always captured, together with the newline that
   puts adds. */
int __wrap_puts(const char* s)
{
    log_capture_narrow(s, strlen(s));
    log_capture_narrow("\n", 1);
    return 0;
}

size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    if (!captured(stream))
        return __real_fwrite(data, size, count, stream);
    log_capture_narrow(data, size * count);
    /* Reports every item as written. */
    return count;
}

void __wrap_perror(const char* s)
{
    /* errno is read before any capture call, since such a call could change it. */
    const char* reason = strerror(errno);
    /* As with perror, the prefix and ": " appear only for a non-empty s. */
    if (s && *s) {
        log_capture_narrow(s, strlen(s));
        log_capture_narrow(": ", 2);
    }
    log_capture_narrow(reason, strlen(reason));
    log_capture_narrow("\n", 1);
}

wint_t __wrap_fputwc(wchar_t c, FILE* stream)
{
    if (!captured(stream))
        return __real_fputwc(c, stream);
    log_capture_wide(c);
    return (wint_t)c;
}

wint_t __wrap_putwc(wchar_t c, FILE* stream)
{
    return captured(stream) ? __wrap_fputwc(c, stream) : __real_putwc(c, stream);
}

int __wrap_fputws(const wchar_t* s, FILE* stream)
{
    if (!captured(stream))
        return __real_fputws(s, stream);
    /* Each wide character goes in on its own. 0 is a non-negative value, which fputws returns on
       success. */
    for (; *s; ++s)
        log_capture_wide(*s);
    return 0;
}
