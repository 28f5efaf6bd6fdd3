// Image bytes moved between descriptors in pieces: no image is ever held in
// memory whole, whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Up to this many bytes are in memory at a time.
constexpr size_t RELEASE_IMAGE_PIECE = size_t{1} << 20;

// A length that reads to the end of the file.
constexpr uint64_t RELEASE_TO_END = ~uint64_t{0};

// Writes every byte at the descriptor's position; false after an "error: ..." line.
bool release_write_all(int fd, const void* data, size_t length);

// Hands the bytes of `fd` from `offset` to `take` piece by piece: `length`
// bytes, or all of them up to the end when `length` is RELEASE_TO_END.
// False after an "error: ..." line when reading fails or the file ends early,
// or when `take` returns false (its own message).
bool release_read_pieces(int fd, uint64_t offset, uint64_t length,
                         const std::function<bool(const uint8_t*, size_t)>& take);

// Appends bytes of `in` (as release_read_pieces reads them) at out's position.
bool release_copy_image(int in, uint64_t offset, uint64_t length, int out);

// Appends `count` bytes of value `byte` at the descriptor's position.
bool release_fill_image(int fd, uint8_t byte, uint64_t count);

// True when the two files hold the same bytes: one file (by device and
// inode), or equal contents compared piece by piece. False also when one of
// them cannot be read (after its "error: ..." line).
bool release_same_bytes(int a, int b);
