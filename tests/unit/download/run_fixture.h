// A package in memory and a simulated device on an in-memory link, for
// running the plan executor end to end.
#pragma once

#include "download/executor.h"
#include "download/image_cache.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "fastboot_device.h"
#include "memory_link.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using devsim::Bytes;

// Serves a plan and its package entries to the executor straight from memory. Tests fill the
// public fields directly or use add().
class MemoryPlan : public PlanSource {
public:
    Json::Value plan{Json::arrayValue};
    std::map<std::string, Bytes> entries;
    std::string cust_name;
    ovrix_download_cust_cb hook = nullptr;

    size_t command_count() const override { return plan.size(); }
    Json::Value command(size_t index) const override { return plan[static_cast<Json::ArrayIndex>(index)]; }
    // An unknown name returns false and leaves size as it was.
    bool entry_size(const std::string& name, uint64_t& size) const override
    {
        auto found = entries.find(name);
        if (found == entries.end())
            return false;
        size = found->second.size();
        return true;
    }
    bool extract_entry(const std::string& name, int fd, std::string& error) const override
    {
        // at() throws for a name never added, so tests must add every entry the plan extracts.
        const Bytes& bytes = entries.at(name);
        // Counted before the write, so failed extractions are included too.
        extractions++;
        // A short write counts as a failure just like an error return.
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            error = "write failed";
            return false;
        }
        return true;
    }
    std::string cust_image_name() const override { return cust_name; }
    ovrix_download_cust_cb cust_image_hook() const override { return hook; }

    void add(Json::Value command) { plan.append(std::move(command)); }

    // It is mutable because the const extract_entry counts into it. It is atomic so that counts
    // from several threads add up.
    mutable std::atomic<int> extractions{0};
};

// Starts from {"command": kind} and copies the members in key order. A member named "command"
// replaces kind.
inline Json::Value plan_command(const char* kind, std::map<std::string, Json::Value> members = {})
{
    Json::Value command;
    command["command"] = kind;
    for (auto& [key, value] : members)
        command[key] = value;
    return command;
}

// The same seed gives the same bytes; each generator output keeps only its low byte.
inline Bytes random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

// What a partition holds after a sparse flash: the image, zero-padded to
// whole 4096-byte blocks.
inline Bytes block_padded(Bytes bytes)
{
    // For example, 5000 bytes round up to (5000 + 4095) / 4096 = 2 blocks, which is 8192 bytes. An
    // exact 4096 stays 4096, and 0 stays 0.
    bytes.resize((bytes.size() + 4095) / 4096 * 4096, 0);
    return bytes;
}

inline std::string sha256(const Bytes& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    // Room for 64 hex digits plus a terminator. Each snprintf writes two digits and a NUL, and the
    // next pass overwrites that NUL.
    char text[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The link a run sees: abort and time-out calls and progress are recorded.
class TestRunLink : public RunLink {
public:
    explicit TestRunLink(devsim::MemoryLink& link) : link_(link) {}
    // The run counts as aborted once the memory link reports the device gone.
    bool aborted() override { return link_.gone(); }
    void set_timeout(int milliseconds) override
    {
        // The lock is there because the run may call this from its own threads. The tests read
        // timeouts and percents directly once the run is over.
        std::lock_guard lock(mutex_);
        timeouts.push_back(milliseconds);
    }
    void progress(int percent) override
    {
        std::lock_guard lock(mutex_);
        percents.push_back(percent);
    }

    std::mutex mutex_;
    std::vector<int> timeouts;
    std::vector<int> percents;

private:
    devsim::MemoryLink& link_;
};

struct RunResult {
    int code = 0;
    std::string error;
};

// One simulated device with its link; run() plays the download thread.
struct SimDevice {
    // The members are built in declaration order, so the device exists before link refers to it
    // and link exists before run_link wraps it. silence is handed on to the link.
    explicit SimDevice(std::chrono::milliseconds silence = std::chrono::milliseconds(5000))
        : link(device, silence), run_link(link)
    {
    }

    RunResult run(const PlanSource& plan, bool usb = false, int32_t order = 1, int connection_id = 7)
    {
        // Clearing first means the error copied afterwards can only come from this run.
        fastboot_error_free();
        RunEnv env{plan, run_link, connection_id, order};
        RunResult result;
        // The executor gets a factory. Each call opens a new transport on the link and marks it as
        // USB when the caller asks.
        result.code = executor_run(env, [this, usb] {
            std::unique_ptr<Transport> transport = link.open();
            transport->context.usb_link = usb;
            return transport;
        });
        // Draining the link finishes the device's side before the error is read.
        link.drain();
        result.error = fastboot_error_copy();
        fastboot_error_free();
        return result;
    }

    devsim::FastbootDevice device;
    devsim::MemoryLink link;
    TestRunLink run_link;
};
