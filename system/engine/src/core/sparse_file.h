// An owned libsparse image, destroyed when it goes out of scope, and its
// writer with a CRC chunk.
#pragma once

#include <sparse/sparse.h>

#include <memory>

struct SparseFileDeleter {
    void operator()(sparse_file* file) const { sparse_file_destroy(file); }
};
using SparseFile = std::unique_ptr<sparse_file, SparseFileDeleter>;

// Writes `file` at the descriptor's offset in sparse form with a CRC chunk,
// the bytes libsparse's own writer makes with its CRC on, the CRC computed
// several times faster than libsparse's bytewise one. False with errno set when a read
// or write fails; the offset is then left anywhere after the start.
bool write_sparse_with_crc(sparse_file* file, int fd);
