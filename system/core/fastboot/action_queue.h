// The per-thread queue of fastboot steps that the plan executor fills and runs.
#pragma once

#include "fastboot/transport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum FastbootActionOp : int32_t {
    ACTION_DOWNLOAD = 0,
    ACTION_COMMAND = 1,
    ACTION_QUERY = 2,
    ACTION_NOTICE = 3,
    ACTION_DOWNLOAD_SPARSE = 4,
    ACTION_WAIT_FOR_DISCONNECT = 5,
    ACTION_DOWNLOAD_FD = 6,
    ACTION_UPLOAD = 7,
};

struct FastbootAction;
using ActionDone = int (*)(FastbootAction& action, int status, const std::string& text);

struct FastbootAction {
    FastbootActionOp op = ACTION_COMMAND;
    std::string command;
    std::string message;
    std::string product;
    void* data = nullptr;              // upload buffer
    uint32_t* received = nullptr;      // bytes an upload took
    uint64_t size = 0;
    int fd = -1;
    int64_t offset = 0;                // of a sparse piece in `fd`
    std::vector<uint8_t> owned;        // a download's own bytes
    std::vector<std::string> values;   // accepted values of a requirement
    std::string* answer = nullptr;     // destination of a getvar
    ActionDone completion = nullptr;
    double start = -1.0;
};

// Appends a step with the defaults and returns it for the caller to complete.
FastbootAction& action_push(FastbootActionOp op, const std::string& command);

void action_queue_command(const std::string& command, const std::string& message);
void action_queue_notice(const std::string& message);
void action_queue_erase(const std::string& partition);
void action_queue_download(const std::string& name, std::vector<uint8_t> bytes);
void action_queue_download_fd(const std::string& name, int fd, uint64_t size);
// Piece `index` of `count`: a sparse image with CRC of `size` bytes at `offset` in `fd`.
void action_queue_flash_sparse(const std::string& partition, int fd, int64_t offset, uint64_t size,
                               size_t index, size_t count);
// `received`, when given, gets the number of bytes the device sent.
void action_queue_upload(void* buffer, uint64_t capacity, uint32_t* received = nullptr);
// The answer (at most size - 1 bytes of it) goes to destination.
void action_queue_getvar(const std::string& name, std::string* destination, size_t size);
void action_queue_require(const std::string& product, const std::string& name, bool invert,
                          std::vector<std::string> values);
void action_queue_progress(uint64_t total);
void action_queue_wait_disconnect();

// Runs the steps in order and empties the queue; 0 when every step succeeded.
int64_t action_queue_run(Transport& transport);
void action_queue_clear();
size_t action_queue_size();

// The check of a device variable's answer against accepted values
// ("x*" accepts every answer that begins with x).
int requirement_check(const FastbootAction& action, const std::string& answer, bool invert);
