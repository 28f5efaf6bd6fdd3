/*
 * Checks that the image cache loads the next flash command's image while the device is still
 * taking the one before, and that loads of different images don't hold each other up. GatedPlan is
 * the package: it flags the first lookup of its gate entry and can park the extraction of its held
 * entry until released. GateTransport wraps the simulated device's link and delays the write of a
 * chosen command until that lookup happens, so a test can see whether loading ran ahead. run_gated
 * ties both into one executor run and collects its exit code, error and output. The fixture clears
 * the image cache before and after each test, so cached images never carry over between tests.
 */
#include "core/files.h"
#include "core/sparse_file.h"
#include "core/unique_fd.h"
#include "download/image_cache.h"
#include "output_capture.h"
#include "run_fixture.h"
#include "script_transport.h"
#include "support/line_names.h"

#include <sparse/sparse.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A package that tells when an entry is first looked up, and can hold the
// extraction of one entry until it is let go.
class GatedPlan : public MemoryPlan {
public:
    bool entry_size(const std::string& name, uint64_t& size) const override
    {
        // Only lookups of the gate entry set looked_up; the flag stays set, so later lookups of
        // the same entry just notify again.
        if (name == gate_name) {
            std::lock_guard lock(mutex);
            looked_up = true;
            changed.notify_all();
        }
        return MemoryPlan::entry_size(name, size);
    }
    bool extract_entry(const std::string& name, int fd, std::string& error) const override
    {
        // The held entry's extraction raises held, so a test knows the load has started, then
        // blocks until release() or 10 s, whichever comes first.
        if (name == held_name) {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return released; });
        }
        return MemoryPlan::extract_entry(name, fd, error);
    }

    // Returns whether flag became true within timeout, and false on a timeout. flag must be one of
    // this object's fields, since it is read under mutex.
    bool wait(bool& flag, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return flag; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::string gate_name;
    std::string held_name;
    // These are mutable so the const package overrides can signal through them; every flag is read
    // and written only under mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool looked_up = false;
    mutable bool held = false;
    bool released = false;
};

// The device's transport, holding the command that starts with `hold` until
// the package's gate entry has been looked up, for a few seconds at most;
// `in_time` tells whether it was.
class GateTransport : public Transport {
public:
    GateTransport(std::unique_ptr<Transport> inner, const GatedPlan& plan, std::string hold, bool& in_time)
        : inner_(std::move(inner)), plan_(plan), hold_(std::move(hold)), in_time_(in_time)
    {
    }
    int32_t read(void* data, uint32_t length) override { return inner_->read(data, length); }
    int32_t write(const void* data, uint32_t length) override
    {
        // Masks TRANSPORT_BULK_MARK out of length so count is just the byte count; a write shorter
        // than hold can never match.
        uint32_t count = length & ~TRANSPORT_BULK_MARK;
        if (count >= hold_.size() && memcmp(data, hold_.data(), hold_.size()) == 0)
            in_time_ = plan_.wait(plan_.looked_up, 5000ms);
        return inner_->write(data, length);
    }
    int32_t close() override { return inner_->close(); }
    int32_t send_disconnect() override { return inner_->send_disconnect(); }

private:
    std::unique_ptr<Transport> inner_;
    const GatedPlan& plan_;
    std::string hold_;
    bool& in_time_;
};

struct GatedRun {
    int code = 0;
    std::string error;
    std::string output;
    bool looked_up_in_time = false;
};

// One run of `plan` on `sim` whose command starting with `hold` waits for the gate.
GatedRun run_gated(SimDevice& sim, const GatedPlan& plan, const std::string& hold)
{
    GatedRun run;
    // The error state is cleared before and after the run, so one run's error never shows up in
    // the next run's copy.
    fastboot_error_free();
    OutputCapture capture;
    RunEnv env{plan, sim.run_link, 7, 1};
    // Every transport the executor opens is wrapped, so the hold applies to each connection it
    // makes.
    run.code = executor_run(env, [&]() -> std::unique_ptr<Transport> {
        return std::make_unique<GateTransport>(sim.link.open(), plan, hold, run.looked_up_in_time);
    });
    sim.link.drain();
    run.output = capture.take();
    run.error = fastboot_error_copy();
    fastboot_error_free();
    return run;
}

void add_flash(MemoryPlan& plan, const char* partition, const char* image)
{
    plan.add(plan_command("flash", {{"partition", partition}, {"image", image}}));
}

class ImageAheadTest : public testing::Test {
protected:
    void SetUp() override { image_cache_clear(); }
    void TearDown() override { image_cache_clear(); }
};

TEST_F(ImageAheadTest, NextFlashImageLoadsWhileTheDeviceTakesTheOneBefore)
{
    GatedPlan plan;
    plan.entries["boot.img"] = random_bytes(16 * 4096, 3);
    plan.entries["system.img"] = random_bytes(64 * 4096, 4);
    add_flash(plan, "boot_a", "boot.img");
    add_flash(plan, "system", "system.img");
    // With system.img as the gate, looked_up_in_time is true only if system.img was looked up
    // before boot_a's flash command was written.
    plan.gate_name = "system.img";
    SimDevice sim;

    GatedRun run = run_gated(sim, plan, "flash:boot_a");
    ASSERT_EQ(run.code, 0) << run.error << run.output;
    EXPECT_TRUE(run.looked_up_in_time) << "system.img was not loaded while boot.img was sent";
    auto partitions = sim.device.partitions();
    EXPECT_EQ(partitions["boot_a"], plan.entries["boot.img"]);
    EXPECT_EQ(partitions["system"], plan.entries["system.img"]);
    // Two extractions, one per image, show that the early load of system.img was reused for its
    // flash rather than done again.
    EXPECT_EQ(plan.extractions, 2);
    EXPECT_EQ(image_cache_size(), 2u);
}

// A sparse image from libsparse's writer, one data byte changed after its CRC.
Bytes sparse_with_bad_crc()
{
    Bytes data = random_bytes(2 * 4096, 9);
    SparseFile image(sparse_file_new(4096, static_cast<int64_t>(data.size())));
    sparse_file_add_data(image.get(), data.data(), static_cast<unsigned>(data.size()), 0);
    UniqueFd fd(tmpfile_fd());
    sparse_file_write(image.get(), fd.get(), false, true, true);
    Bytes bytes(static_cast<size_t>(lseek(fd.get(), 0, SEEK_END)));
    EXPECT_TRUE(pread_fully(fd.get(), bytes.data(), bytes.size(), 0));
    // Flips one bit in the file libsparse wrote after computing its CRC, so the stored checksum no
    // longer matches the data.
    bytes[28 + 12 + 100] ^= 1;
    return bytes;
}

Bytes sparse_cut_short()
{
    // Builds a 140-byte buffer of 0x33 filler with the fixed header bytes copied over its start.
    Bytes broken(28 + 12 + 100, 0x33);
    const uint8_t header[] = {0x3a, 0xff, 0x26, 0xed, 1, 0, 0, 0, 28, 0, 12, 0, 0, 0x10, 0, 0,
                              2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xc1, 0xca, 0, 0, 2, 0, 0, 0,
                              0x0c, 0x20, 0, 0};
    memcpy(broken.data(), header, sizeof header);
    return broken;
}

struct BadImage {
    const char* title;
    std::function<void(MemoryPlan&)> add;  // puts "bad.img" in the package, or not
};

class BadNextImageTest : public ImageAheadTest, public testing::WithParamInterface<BadImage> {};

// The lines of `output` that name `name`, in order of their text.
std::vector<std::string> lines_naming(const std::string& output, const std::string& name)
{
    std::vector<std::string> named;
    for (const std::string& line : lines_of(output))
        if (line_names(line, name))
            named.push_back(line);
    // Sorting makes the comparison ignore print order. Duplicates are kept, so a line printed
    // twice still makes the lists differ.
    std::sort(named.begin(), named.end());
    return named;
}

// Loaded ahead or by the device itself, a bad image fails the device alike,
// and the lines about it are printed once, as when the device loads it.
TEST_P(BadNextImageTest, FailsTheDeviceAsWhenItComesFirst)
{
    GatedPlan alone;
    GetParam().add(alone);
    add_flash(alone, "system", "bad.img");
    SimDevice first;
    // This is the baseline run: bad.img is the only image, so it is loaded when its own command
    // comes.
    GatedRun first_run = run_gated(first, alone, "none");
    ASSERT_NE(first_run.code, 0);
    ASSERT_FALSE(first_run.error.empty());

    GatedPlan plan;
    GetParam().add(plan);
    plan.entries["boot.img"] = random_bytes(8 * 4096, 5);
    add_flash(plan, "boot_a", "boot.img");
    add_flash(plan, "system", "bad.img");
    // Gating on bad.img checks that the bad image was still looked up ahead, before boot_a's flash
    // was sent.
    plan.gate_name = "bad.img";
    SimDevice second;
    GatedRun run = run_gated(second, plan, "flash:boot_a");
    EXPECT_TRUE(run.looked_up_in_time);
    EXPECT_NE(run.code, 0);
    // The error must match the baseline's word for word, wherever the load happened.
    EXPECT_EQ(run.error, first_run.error) << run.output;
    EXPECT_EQ(lines_naming(run.output, "bad.img"), lines_naming(first_run.output, "bad.img")) << run.output;
    EXPECT_EQ(second.device.partitions()["boot_a"], plan.entries["boot.img"]);
    // Only boot.img stays cached; the failed load of bad.img leaves no entry behind.
    EXPECT_EQ(image_cache_size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BadNextImageTest,
    testing::Values(BadImage{"missing", [](MemoryPlan&) {}},
                    BadImage{"sparse_cut_short", [](MemoryPlan& p) { p.entries["bad.img"] = sparse_cut_short(); }},
                    BadImage{"sparse_crc_does_not_hold",
                             [](MemoryPlan& p) { p.entries["bad.img"] = sparse_with_bad_crc(); }}),
    [](const testing::TestParamInfo<BadImage>& param) { return param.param.title; });

bool load_on(const PlanSource& plan, const std::string& name, LoadedImage& out)
{
    // The transport holds a single scripted reply, and each call gets a fresh one.
    ScriptTransport transport({"OKAY0x100000"});
    return load_command_image(transport, plan, name, "flash", out);
}

// A load in progress holds up neither the hits of other images nor its own
// image's other devices, which wait for it rather than load it again.
TEST_F(ImageAheadTest, ALoadHoldsUpOnlyItsOwnImage)
{
    GatedPlan plan;
    plan.entries["ready.img"] = random_bytes(4 * 4096, 6);
    plan.entries["slow.img"] = random_bytes(4 * 4096, 7);
    plan.held_name = "slow.img";
    OutputCapture capture;
    LoadedImage ready;
    // ready.img is loaded and cached here first, so the later load on another thread is a cache
    // hit.
    EXPECT_TRUE(load_on(plan, "ready.img", ready));

    LoadedImage slow_a, slow_b;
    auto first = std::async(std::launch::async, [&] { return load_on(plan, "slow.img", slow_a); });
    // The first slow.img load is now parked inside its extraction.
    EXPECT_TRUE(plan.wait(plan.held, 5000ms));
    auto second = std::async(std::launch::async, [&] { return load_on(plan, "slow.img", slow_b); });
    LoadedImage hit;
    auto cached = std::async(std::launch::async, [&] { return load_on(plan, "ready.img", hit); });
    // The hit must return within 2 s while slow.img's extraction is still held; the release comes
    // only after this check.
    EXPECT_EQ(cached.wait_for(2000ms), std::future_status::ready) << "a cached image waited for another's load";
    std::this_thread::sleep_for(100ms);  // time for the second load to find the first one's
    plan.release();

    EXPECT_TRUE(cached.get());
    EXPECT_EQ(hit.fd, ready.fd);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // The same fd and pieces show that the second load waited for the first and took its result.
    EXPECT_EQ(slow_a.fd, slow_b.fd);
    EXPECT_EQ(slow_a.pieces, slow_b.pieces);
    // There are two extractions: ready.img once and slow.img once, with no repeat for the waiting
    // second load.
    EXPECT_EQ(plan.extractions, 2);
    // Throws away the captured output, which this test doesn't check.
    capture.take();
}

}  // namespace
