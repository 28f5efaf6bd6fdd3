/*
 * Builds a per-thread list of fastboot steps and runs it over a transport. The action_queue_*
 * builders append steps through action_push, which sets the op, the command and the default
 * completion, and then fill in the fields the step's op needs. action_queue_run takes the whole
 * list out, prints each step's message, dispatches it through execute to the protocol calls, and
 * hands the result to the step's completion. A completion prints OKAY or FAILED, frees download
 * bytes, copies a getvar answer or checks a requirement. The first nonzero completion status stops
 * the run, except after an upload.
 */
#include "fastboot/action_queue.h"

#include "fastboot/fastboot.h"
#include "fastboot/util.h"

#include <cinttypes>
#include <cstdio>

namespace {

using ActionList = std::vector<std::unique_ptr<FastbootAction>>;
// Null until the first push on this thread; a run moves it out and action_queue_clear drops it, so
// each run starts from an empty queue.
thread_local std::unique_ptr<ActionList> action_queue;

int action_done_default(FastbootAction& action, int status, const std::string& text)
{
    if (status != 0) {
        fprintf(stderr, "FAILED (%s)\n", text.c_str());
        return status;
    }
    double now = now_seconds();
    // Prints the time since the step started, then restarts its clock from now, so later timing of
    // the same step counts from this point.
    fprintf(stderr, "OKAY [%7.3fs]\n", now - action.start);
    action.start = now;
    return status;
}

int action_done_free_data(FastbootAction& action, int status, const std::string& text)
{
    if (status != 0)
        fprintf(stderr, "%s FAILED (%s)\n", action.command.c_str(), text.c_str());
    else
        action_done_default(action, status, text);
    // Releases the downloaded bytes on success and on failure alike, so a finished step holds no
    // copy of the image.
    action.owned = {};
    return status;
}

int action_done_copy_value(FastbootAction& action, int status, const std::string& text)
{
    if (status != 0) {
        fprintf(stderr, "%s FAILED (%s)\n", action.command.c_str(), text.c_str());
        return status;
    }
    if (action.answer)
        *action.answer = text.substr(0, action.size > 0 ? action.size - 1 : 0);
    return status;
}

int require_done(FastbootAction& action, int status, const std::string& text, bool invert)
{
    if (status != 0) {
        fprintf(stderr, "FAILED (%s)\n", text.c_str());
        return status;
    }
    return requirement_check(action, text, invert);
}

int action_done_require(FastbootAction& action, int status, const std::string& text)
{
    return require_done(action, status, text, false);
}

int action_done_reject(FastbootAction& action, int status, const std::string& text)
{
    return require_done(action, status, text, true);
}

bool value_matches(const std::string& value, const std::string& answer)
{
    // A trailing '*' makes the value a prefix: "abc*" matches "abcdef" but not "ab". A lone "*" is
    // shorter than two characters, so it matches only the answer "*".
    if (value.size() >= 2 && value.back() == '*')
        return answer.compare(0, value.size() - 1, value, 0, value.size() - 1) == 0;
    return value == answer;
}

int execute(Transport& transport, FastbootAction& action, std::string& answer)
{
    switch (action.op) {
    case ACTION_DOWNLOAD:
        return fastboot_download(transport, action.owned.data(), action.owned.size());
    case ACTION_COMMAND:
        return fastboot_command(transport, action.command);
    case ACTION_QUERY:
        return fastboot_query(transport, action.command, answer);
    case ACTION_DOWNLOAD_SPARSE:
        return fastboot_download_sparse(transport, action.fd, action.offset, static_cast<int64_t>(action.size));
    case ACTION_WAIT_FOR_DISCONNECT:
        return transport.send_disconnect();
    case ACTION_DOWNLOAD_FD:
        return fastboot_download_fd(transport, action.fd, action.size);
    case ACTION_NOTICE:
        return 0;
    case ACTION_UPLOAD:
        return fastboot_upload(transport, action.data, static_cast<uint32_t>(action.size), action.received);
    }
    // Reached only for an op value outside the enum; fatal_error throws FatalError instead of
    // returning.
    fatal_error("unknown action: %d", static_cast<int>(action.op));
}

}  // namespace

FastbootAction& action_push(FastbootActionOp op, const std::string& command)
{
    if (!action_queue)
        action_queue = std::make_unique<ActionList>();
    auto action = std::make_unique<FastbootAction>();
    action->op = op;
    action->command = command;
    action->completion = action_done_default;
    action_queue->push_back(std::move(action));
    return *action_queue->back();
}

void action_queue_command(const std::string& command, const std::string& message)
{
    action_push(ACTION_COMMAND, command).message = message;
}

void action_queue_notice(const std::string& message)
{
    FastbootAction& action = action_push(ACTION_NOTICE, "");
    action.message = message;
    action.completion = nullptr;
}

void action_queue_erase(const std::string& partition)
{
    action_push(ACTION_COMMAND, "erase:" + partition).message = "Erasing '" + partition + "'...";
}

void action_queue_download(const std::string& name, std::vector<uint8_t> bytes)
{
    FastbootAction& action = action_push(ACTION_DOWNLOAD, "");
    action.message = "Downloading '" + name + "'";
    action.size = bytes.size();
    action.owned = std::move(bytes);
    action.completion = action_done_free_data;
}

void action_queue_download_fd(const std::string& name, int fd, uint64_t size)
{
    FastbootAction& action = action_push(ACTION_DOWNLOAD_FD, "");
    char message[512];
    // Size in KB is truncated: 3,145,728 bytes give 3072 KB.
    snprintf(message, sizeof message, "Sending '%s' (%d KB)", name.c_str(), static_cast<int>(size >> 10));
    action.message = message;
    action.fd = fd;
    action.size = size;
}

void action_queue_flash_sparse(const std::string& partition, int fd, int64_t offset, uint64_t size,
                               size_t index, size_t count)
{
    char message[512];
    // Queues two steps, the data send and then the flash command that writes it, so a failed send
    // stops the run before the flash.
    FastbootAction& send = action_push(ACTION_DOWNLOAD_SPARSE, "");
    snprintf(message, sizeof message, "Sending sparse '%s' %zu/%zu (%d KB)...", partition.c_str(), index,
             count, static_cast<int>(size >> 10));
    send.message = message;
    send.fd = fd;
    send.offset = offset;
    send.size = size;
    snprintf(message, sizeof message, "Writing '%s' %zu/%zu...", partition.c_str(), index, count);
    action_push(ACTION_COMMAND, "flash:" + partition).message = message;
}

void action_queue_upload(void* buffer, uint64_t capacity, uint32_t* received)
{
    FastbootAction& action = action_push(ACTION_UPLOAD, "");
    action.received = received;
    action.message = "Uploading...";
    action.data = buffer;
    action.size = capacity;
}

void action_queue_getvar(const std::string& name, std::string* destination, size_t size)
{
    FastbootAction& action = action_push(ACTION_QUERY, "getvar:" + name);
    action.answer = destination;
    action.size = size;
    action.completion = action_done_copy_value;
}

void action_queue_require(const std::string& product, const std::string& name, bool invert,
                          std::vector<std::string> values)
{
    // An empty list is refused here, because requirement_check reads values.front() when it
    // reports a failure.
    if (values.empty())
        fatal_error("out of memory");
    FastbootAction& action = action_push(ACTION_QUERY, "getvar:" + name);
    action.message = "Checking " + name;
    action.product = product;
    action.size = values.size();
    action.values = std::move(values);
    // invert chooses whether a match must be absent (reject) or present (require).
    action.completion = invert ? action_done_reject : action_done_require;
}

void action_queue_progress(uint64_t total)
{
    char command[64];
    snprintf(command, sizeof command, "progress:%" PRIx64, total);
    action_push(ACTION_COMMAND, command).message = "setting total progress";
}

void action_queue_wait_disconnect()
{
    // No completion, so the result of the disconnect is ignored and never stops the run.
    action_push(ACTION_WAIT_FOR_DISCONNECT, "").completion = nullptr;
}

int64_t action_queue_run(Transport& transport)
{
    if (!action_queue)
        return 0;
    // Taken out first, so the queue is gone however the run ends.
    std::unique_ptr<ActionList> queue = std::move(action_queue);
    int64_t status = 0;
    for (auto& action : *queue) {
        action->start = now_seconds();
        if (!action->message.empty())
            fprintf(stderr, "%s\n", action->message.c_str());
        std::string answer;
        int result = execute(transport, *action, answer);
        // Steps without a completion (notices and waits for disconnect) never change the status or
        // stop the run.
        if (!action->completion)
            continue;
        // On failure the completion gets the thread's error text instead of the device answer.
        std::string text = result == 0 ? answer : fastboot_error_copy();
        status = action->completion(*action, result, text);
        // A failed upload is reported but the run goes on; its status is still returned unless a
        // later completion replaces it.
        if (status != 0 && action->op != ACTION_UPLOAD)
            break;
    }
    return status;
}

void action_queue_clear()
{
    action_queue.reset();
}

size_t action_queue_size()
{
    return action_queue ? action_queue->size() : 0;
}

int requirement_check(const FastbootAction& action, const std::string& answer, bool invert)
{
    bool matched = false;
    for (const std::string& value : action.values)
        matched = matched || value_matches(value, answer);
    // Succeeds when matched differs from invert: with invert false a match is required, and with
    // invert true any match fails.
    if (matched != invert) {
        fprintf(stderr, "OKAY [%7.3fs]\n", now_seconds() - action.start);
        return 0;
    }
    // The variable name is the command minus its "getvar:" prefix; sizeof counts the terminator,
    // hence the - 1.
    std::string name = action.command.substr(sizeof "getvar:" - 1);
    fprintf(stderr, "FAILED\n\n");
    fprintf(stderr, "Device %s is '%s'.\n", name.c_str(), answer.c_str());
    fprintf(stderr, "Update %s '%s'", invert ? "rejects" : "requires", action.values.front().c_str());
    for (size_t i = 1; i < action.values.size(); ++i)
        fprintf(stderr, " or '%s'", action.values[i].c_str());
    fprintf(stderr, ".\n\n");
    fastboot_set_error("device %s is '%s'", name.c_str(), answer.c_str());
    return -1;
}
