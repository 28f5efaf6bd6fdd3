// The header and chunk table of an Android sparse image, checked before
// libsparse reads it: the library trusts them (a block size of 0 divides by
// zero, chunk sizes are taken as given). The format's constants and its
// chunk walk live here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t SPARSE_MAGIC = 0xED26FF3A;
constexpr uint64_t SPARSE_FILE_HEADER = 28;
constexpr uint64_t SPARSE_CHUNK_HEADER = 12;
constexpr uint64_t SPARSE_TOTAL_CHUNKS_AT = 20;
constexpr uint16_t SPARSE_CHUNK_RAW = 0xCAC1;
constexpr uint16_t SPARSE_CHUNK_FILL = 0xCAC2;
constexpr uint16_t SPARSE_CHUNK_DONT_CARE = 0xCAC3;
constexpr uint16_t SPARSE_CHUNK_CRC32 = 0xCAC4;

struct SparseChunk {
    uint16_t type;
    uint64_t blocks;
    uint64_t length;  // expanded bytes
    int64_t data;     // file offset of the chunk's data
    uint64_t stored;  // bytes of data in the file
};

struct SparseImage {
    uint64_t block_size = 0;
    uint64_t blocks = 0;
    std::vector<SparseChunk> chunks;
};

// The image at `start` in `fd`, running to the end of the file, when its
// header and chunks agree with each other and with the file's size: magic,
// version 1, header sizes, a block size that is nonzero and a multiple of 4,
// every chunk of a known type with the size its type and blocks give, lying
// inside the file, the chunks adding up to the header's block and chunk
// counts. False with the reason in `reason`. Reads with pread; the offset is
// kept.
bool sparse_image_read(int fd, int64_t start, SparseImage& image, std::string& reason);

// The same check of the image at offset 0, its chunk list dropped.
bool sparse_header_check(int fd, std::string& reason);

// The same check of the image at offset 0, its chunks kept in `image`, the
// reason printed as "error: sparse image cannot be read: %s.\n" on the
// standard error stream when it fails.
bool sparse_header_valid(int fd, SparseImage& image);
