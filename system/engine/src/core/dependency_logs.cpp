/*
 * Points the logging hooks of liblog, libbase and libsparse at standard error. liblog and libbase
 * lines are led by their tag, or by "log" or "base" when none is given.
 */
#include "core/dependency_logs.h"

#include <android/log.h>
#include <android-base/logging.h>
#include <sparse/sparse.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

// libsparse's error hook; exported by the library but not declared in its header.
extern "C" void (*sparse_print_error)(const char* fmt, ...);

namespace {

void liblog_to_capture(const struct __android_logger_data* data, const char* message)
{
    fprintf(stderr, "%s: %s\n", data && data->tag ? data->tag : "log", message);
}

void libbase_to_capture(android::base::LogId, android::base::LogSeverity, const char* tag,
                        const char*, unsigned int, const char* message)
{
    fprintf(stderr, "%s: %s\n", tag ? tag : "base", message);
}

void sparse_to_capture(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The format is passed on unchanged, so the line ends only where libsparse supplies the
    // newline.
    vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace

void log_route_dependencies()
{
    static std::once_flag once;
    // call_once installs the hooks a single time, even when calls repeat or come from several
    // threads at once.
    std::call_once(once, [] {
        __android_log_set_logger(liblog_to_capture);
        android::base::SetLogger(libbase_to_capture);
        sparse_print_error = sparse_to_capture;
        sparse_print_verbose = sparse_to_capture;
    });
}
