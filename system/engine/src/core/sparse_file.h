// An owned libsparse image, destroyed when it goes out of scope, its writer
// with a CRC chunk, and raw data padded for splitting.
#pragma once

#include "core/unique_fd.h"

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

// libsparse reads a file without the sparse magic as raw data in blocks of
// RAW_BLOCK bytes, and splits it only when its length is a whole number of
// blocks. Raw data of any other length is padded with zeros to the next
// block first, the padding a single piece of it gets on the device anyway.
constexpr int64_t RAW_BLOCK = 4096;

// Pads raw data in `fd` itself; a sparse image or whole blocks stay as they
// are. False with errno set.
bool pad_raw_image(int fd);

// `fd` when it needs no padding, else a padded temporary copy of it, owned
// by `copy`. -1 with errno set.
int padded_raw_image(int fd, UniqueFd& copy);
