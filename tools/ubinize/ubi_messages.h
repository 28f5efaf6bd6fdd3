// Messages of ubinize and its UBI writer: errors "<name>: error!: <text>" on
// the error stream, other lines "<name>: <text>" on the output stream.
#pragma once

constexpr const char* UBINIZE = "ubinize";
constexpr const char* LIBUBIGEN = "libubigen";

// Unwinds a failed ubinize run; ubinize_main turns it into -1.
struct UbiFailure {};

void ubi_error(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The error, then a line with errno's number and text.
void ubi_sys_error(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void ubi_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void ubi_sys_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ubi_message(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
