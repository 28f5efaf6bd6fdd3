// The header and chunk table of an Android sparse image, checked before
// libsparse reads it: the library trusts them (a block size of 0 divides by
// zero, chunk sizes are taken as given).
#pragma once

#include <string>

// True when the file of `fd` (from offset 0) is a sparse image whose header
// and chunks agree with each other and with the file's size: magic, version
// 1, header sizes, a block size that is nonzero and a multiple of 4, every
// chunk of a known type with the size its type and blocks give, lying inside
// the file, the chunks adding up to the header's block and chunk counts.
// False with the reason in `reason`. Reads with pread; the offset is kept.
bool sparse_header_check(int fd, std::string& reason);

// The same check, its reason printed as "error: sparse image cannot be
// read: %s.\n" on the standard error stream when it fails.
bool sparse_header_valid(int fd);
