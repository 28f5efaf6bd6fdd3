// Files of the packaging tools: descriptor arguments written as decimal text.
#pragma once

#include "core/unique_fd.h"

// The descriptor number a text names, or -1 when the text is not a plain
// decimal number. The standard streams' numbers are files like any other: a
// host started with one of them closed gets it for its next file.
int fd_from_text(const char* text);

// A close-on-exec duplicate of the descriptor the text names; invalid with
// errno set (EBADF for a text that names none).
UniqueFd dup_fd_text(const char* text);

// A stream on a duplicate of the descriptor the text names, in the given
// fopen mode; null with errno set. Closing it leaves the caller's descriptor.
UniqueFile open_fd_stream(const char* text, const char* mode);
