// An owned libsparse image, destroyed when it goes out of scope.
#pragma once

#include <sparse/sparse.h>

#include <memory>

struct SparseFileDeleter {
    void operator()(sparse_file* file) const { sparse_file_destroy(file); }
};
using SparseFile = std::unique_ptr<sparse_file, SparseFileDeleter>;
