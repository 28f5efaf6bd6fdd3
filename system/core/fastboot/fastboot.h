// The host side of the fastboot command protocol over a Transport.
//
// Failing: fastboot and transport operations return -1 with the reason in the
// thread's fastboot_error() (fastboot/util.h); fatal_error throws FatalError,
// which only the download thread catches.
// Owning: the caller owns the transport and the descriptors it hands in; the
// context of a run (USB link, progress) travels with the transport.
#pragma once

#include "fastboot/transport.h"

#include <cstdint>
#include <string>

constexpr size_t FASTBOOT_COMMAND_MAX = 128;
constexpr size_t FASTBOOT_REPLY_MAX = 128;
// Room past an upload's count: a serial link hands a reader with room what
// lies beyond, one packet of at most 2000 bytes.
constexpr uint32_t FASTBOOT_UPLOAD_ROOM = 2000;

// All return -1 on failure with the reason in fastboot_error().
// 0 on "OKAY", the announced size on "DATA" (only when expected_size != 0).
int64_t fastboot_send_command(Transport& transport, const std::string& command,
                              int64_t expected_size, std::string* answer);
int64_t fastboot_read_response(Transport& transport, int64_t expected_size, std::string* answer);
int64_t fastboot_write_data(Transport& transport, const void* data, uint32_t length);

int fastboot_command(Transport& transport, const std::string& command);
int fastboot_query(Transport& transport, const std::string& command, std::string& answer);
bool fastboot_getvar(Transport& transport, const std::string& name, std::string& answer);

int fastboot_download(Transport& transport, const void* data, uint64_t size);
// Sends the descriptor's bytes from offset 0, whatever its position.
int fastboot_download_fd(Transport& transport, int fd, uint64_t size);
// Sends `length` bytes of a sparse image with CRC, stored at `offset` in `fd`.
int fastboot_download_sparse(Transport& transport, int fd, int64_t offset, int64_t length);
// "upload": the device's data phase into the buffer of `capacity` bytes; 0
// when it sent none. The read takes up to FASTBOOT_UPLOAD_ROOM bytes past the
// announced count, as far as the buffer holds them: any byte there fails the
// upload. `received`, when given, gets the number of bytes the device sent.
int fastboot_upload(Transport& transport, void* buffer, uint32_t capacity, uint32_t* received = nullptr);
// The sparse data writer: passes data on in whole 1024-byte blocks, the rest waits.
int fastboot_sparse_write(Transport& transport, const void* data, size_t length);
