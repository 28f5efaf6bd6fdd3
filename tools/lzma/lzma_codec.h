// LZMA-alone files (13-byte header, then the LZMA stream) over stdio streams.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr size_t LZMA_FILE_HEADER_SIZE = 13;
constexpr uint32_t LZMA_FILE_DICTIONARY = 4096;
constexpr uint64_t LZMA_UNKNOWN_SIZE = UINT64_MAX;

// Compresses the rest of `in` into `out` (header and stream with end marker);
// the header's size is the number of bytes from in's position to its end.
bool lzma_compress_stream(FILE* in, FILE* out);

// Decodes an LZMA-alone file from `in` into `out`; false on a read, write or
// data error (input that ends early, an inconsistent stream).
bool lzma_decompress_stream(FILE* in, FILE* out);
