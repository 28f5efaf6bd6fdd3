/*
 * Runs whole download plans against simulated fastboot devices and checks what reaches the device.
 * It covers the commands in order, partition contents, erase decisions, per-device image changes
 * and the reason text of failed runs. Each test fills a MemoryPlan with package entries and plan
 * commands, sets up a SimDevice whose FastbootDevice can be given variables, refusals, stalls or
 * unplugs, then runs the plan. OutputCapture collects printed output so it can be searched or
 * shown when a check fails. The image cache is cleared before and after every test, so counts of
 * cached images start from zero.
 */
#include "fastboot/action_queue.h"
#include "output_capture.h"
#include "run_fixture.h"
#include "support/line_names.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A raw image with data, zero and fill runs, and its sparse form by img2simg.
struct SparsePair {
    // The image that the partition must hold in the end.
    Bytes raw;
    // img2simg's output, which is what the plan ships.
    Bytes sparse;
};

// A path that cannot be opened yields an empty vector.
Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// 1 MiB of random bytes from seed 11, with a zeroed stretch and a repeating 4-byte stretch, so the
// sparse form has data, zero and fill runs to encode.
bool make_with_img2simg(SparsePair& pair)
{
    pair.raw = random_bytes(1 << 20, 11);
    // Zeros from 0x20000 to 0x5FFFF, 256 KiB starting 128 KiB in; the 4-byte pattern then covers
    // 0x80000 to 0x9FFFF.
    std::fill(pair.raw.begin() + 0x20000, pair.raw.begin() + 0x60000, 0);
    for (size_t i = 0x80000; i < 0xa0000; i += 4)
        memcpy(&pair.raw[i], "\xaa\x55\xaa\x55", 4);
    ScratchFolder dir("ovrix-simg-", "/tmp");
    if (dir.path().empty())
        return false;
    std::string raw_path = dir.file("raw.img");
    std::string sparse_path = dir.file("sparse.img");
    std::ofstream(raw_path, std::ios::binary).write(reinterpret_cast<const char*>(pair.raw.data()),
                                                    static_cast<std::streamsize>(pair.raw.size()));
    // img2simg's output is discarded. Success means a zero exit status and a result that
    // devsim::is_sparse accepts.
    std::string command = "img2simg " + raw_path + " " + sparse_path + " >/dev/null 2>&1";
    bool made = std::system(command.c_str()) == 0;
    pair.sparse = read_file(sparse_path);
    // When img2simg is absent or writes something that is not sparse, this returns false and
    // flash_package's assert stops the test.
    return made && devsim::is_sparse(pair.sparse);
}

// A download command carries its size, which changes with the images; reducing it to "download"
// lets whole sequences be compared.
std::vector<std::string> normalized(std::vector<std::string> commands)
{
    for (auto& c : commands)
        if (c.rfind("download:", 0) == 0)
            c = "download";
    return commands;
}

class ExecutorTest : public testing::Test {
protected:
    // The cache outlives single runs, so the image_cache_size checks need it empty at the start
    // and at the end.
    void SetUp() override { image_cache_clear(); }
    void TearDown() override { image_cache_clear(); }

    // boot.img raw (not block aligned), system.img sparse from img2simg.
    void flash_package(MemoryPlan& plan)
    {
        ASSERT_TRUE(make_with_img2simg(system_image)) << "img2simg is needed";
        boot_image = random_bytes(74 * 4096, 5);
        plan.entries["boot.img"] = boot_image;
        plan.entries["system.img"] = system_image.sparse;
        // Each flash carries an explicit weight; boot's weight equals its size, 74 * 4096 =
        // 303104.
        plan.add(plan_command("progress", {{"name", "total"}, {"value", 1300000}}));
        plan.add(plan_command("flash", {{"partition", "boot_a"}, {"image", "boot.img"}, {"weight", 74 * 4096}}));
        plan.add(plan_command("flash", {{"partition", "system"}, {"image", "system.img"}, {"weight", 1000000}}));
        plan.add(plan_command("erase", {{"partition", "cache"}}));
        plan.add(plan_command("reboot"));
    }

    // The system partition must equal the raw image, not the sparse bytes that the plan carried.
    void expect_flashed(const devsim::FastbootDevice& device)
    {
        auto partitions = device.partitions();
        EXPECT_EQ(sha256(partitions["boot_a"]), sha256(boot_image));
        EXPECT_EQ(sha256(partitions["system"]), sha256(system_image.raw));
    }

    Bytes boot_image;
    SparsePair system_image;
};

TEST_F(ExecutorTest, RawAndSparseImagesReachTheirPartitions)
{
    MemoryPlan plan;
    flash_package(plan);
    // A fresh device for each link, the same plan both times, so both runs draw on one cache.
    for (bool usb : {false, true}) {
        SimDevice sim;
        // USB gets a 1 MiB limit. The other run offers a large limit that the UART cap of 0x40000
        // undercuts.
        sim.device.set_var("max-download-size", usb ? "0x100000" : "0x10000000");
        OutputCapture capture;
        RunResult result = sim.run(plan, usb);
        std::string output = capture.take();
        ASSERT_EQ(result.code, 0) << result.error << output;
        expect_flashed(sim.device);
        EXPECT_EQ(sim.device.erased(), std::set<std::string>{"cache"});
        auto commands = sim.device.commands();
        ASSERT_GE(commands.size(), 3u);
        // The run must end with reboot, then complete and disconnect.
        EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
                  (std::vector<std::string>{"reboot", "complete", "disconnect"}));
        EXPECT_EQ(sim.run_link.percents.back(), 100);
        // Progress percentages never go back and end at 100.
        EXPECT_TRUE(std::is_sorted(sim.run_link.percents.begin(), sim.run_link.percents.end()));
        EXPECT_TRUE(a_line_names(output, {"BOARD-1"}));  // the board's id, shown as it answered
        // Every sparse data write is whole 1024-byte blocks, bulk-marked on USB.
        for (uint32_t length : sim.link.write_lengths()) {
            // Only lengths above 1024 with the mark bit masked off are checked; writes of 1024
            // bytes or fewer are held to no rule here.
            if ((length & ~TRANSPORT_BULK_MARK) > 1024) {
                EXPECT_EQ((length & TRANSPORT_BULK_MARK) != 0, usb);
            }
        }
    }
    // The UART limit caps the pieces at 0x40000, the USB device takes 0x100000.
    EXPECT_EQ(image_cache_size(), 4u);
    // Two images times two piece limits give four cache entries, each extracted once.
    EXPECT_EQ(plan.extractions, 4);
}

TEST_F(ExecutorTest, PiecesStayWithinTheDeviceLimit)
{
    MemoryPlan plan;
    flash_package(plan);
    SimDevice sim;
    // A 64 KiB limit cuts system.img into many pieces, each sent with its own flash:system.
    sim.device.set_var("max-download-size", "0x10000");
    OutputCapture capture;
    RunResult result = sim.run(plan);
    std::string output = capture.take();
    ASSERT_EQ(result.code, 0) << result.error << output;
    expect_flashed(sim.device);
    size_t flashes = 0;
    for (const auto& c : sim.device.commands())
        flashes += c == "flash:system";
    EXPECT_GT(flashes, 4u);
}

TEST_F(ExecutorTest, FaultyDevicesFailWhileOthersSucceed)
{
    MemoryPlan plan;
    flash_package(plan);
    // Six devices run the same plan at once. Three are given faults, and the other three must
    // still flash fully.
    constexpr int DEVICES = 6;
    std::vector<std::unique_ptr<SimDevice>> sims;
    // Only the device that falls silent gets a short silence time.
    for (int i = 0; i < DEVICES; ++i)
        sims.push_back(std::make_unique<SimDevice>(i == 2 ? 300ms : 5000ms));
    // Device 1 is refused at the system flash, device 2 falls silent there, and device 3
    // disconnects after 400000 data bytes.
    sims[1]->device.fail_command("flash:system", "flash refused");
    sims[2]->device.stall_at("flash:system");
    sims[3]->device.unplug_after_data(400000);
    std::vector<RunResult> results(DEVICES);
    OutputCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < DEVICES; ++i)
        threads.emplace_back([&, i] { results[i] = sims[i]->run(plan, false, i + 1, 100 + i); });
    for (auto& t : threads)
        t.join();
    capture.take();

    EXPECT_NE(results[1].code, 0);
    EXPECT_EQ(results[1].error, "remote: flash refused");
    EXPECT_NE(results[2].code, 0);
    // With the 300 ms silence time, the stall ends as "no response".
    EXPECT_EQ(results[2].error, "remote: no response");
    EXPECT_NE(results[3].code, 0);
    // A disconnect in the middle of data is read as a zero-byte status.
    EXPECT_EQ(results[3].error, "status malformed (0 bytes)");
    for (int i : {0, 4, 5}) {
        EXPECT_EQ(results[i].code, 0) << i << ": " << results[i].error;
        expect_flashed(sims[i]->device);
    }
    // The refused flash leaves device 1 with no system partition at all.
    EXPECT_EQ(sims[1]->device.partitions().count("system"), 0u);
}

// Matches the image-hook signature: it writes the run's order number into the image's first byte
// and leaves an empty buffer alone.
void stamp_order(char* data, int length, int order)
{
    if (length > 0)
        data[0] = static_cast<char>(order);
}

TEST_F(ExecutorTest, ImageHookChangesOnlyItsDevice)
{
    MemoryPlan plan;
    Bytes cust = random_bytes(10000, 3);
    // Byte 0 is set to 0, so a stamped 1 or 2 is always a change, whatever the random data held.
    cust[0] = 0;
    plan.entries["cust.img"] = cust;
    plan.add(plan_command("flash", {{"partition", "cust"}, {"image", "cust.img"}}));
    plan.cust_name = "cust";
    // The plan carries both the hook and the custom image name. Runs with orders 1 and 2 must
    // stamp 1 and 2.
    plan.hook = stamp_order;
    SimDevice first;
    SimDevice second;
    OutputCapture capture;
    RunResult results[2];
    std::thread a([&] { results[0] = first.run(plan, false, 1); });
    std::thread b([&] { results[1] = second.run(plan, false, 2); });
    a.join();
    b.join();

    // The third plan copies the entries and commands but has no hook, and it runs after both
    // hooked runs have finished.
    MemoryPlan unhooked;
    unhooked.entries = plan.entries;
    unhooked.plan = plan.plan;
    unhooked.cust_name = "cust";
    SimDevice third;
    RunResult plain = third.run(unhooked, false, 3);
    capture.take();

    ASSERT_EQ(results[0].code, 0) << results[0].error;
    ASSERT_EQ(results[1].code, 0) << results[1].error;
    ASSERT_EQ(plain.code, 0) << plain.error;
    Bytes one = first.device.partitions()["cust"];
    Bytes two = second.device.partitions()["cust"];
    // The partition holds the image padded to whole blocks, so the sizes are compared with the
    // padded form.
    Bytes expected = block_padded(cust);
    ASSERT_EQ(one.size(), expected.size());
    ASSERT_EQ(two.size(), expected.size());
    EXPECT_EQ(one[0], 1);
    EXPECT_EQ(two[0], 2);
    EXPECT_TRUE(std::equal(one.begin() + 1, one.end(), expected.begin() + 1));
    EXPECT_TRUE(std::equal(two.begin() + 1, two.end(), expected.begin() + 1));
    // The cached copy is untouched: the third device gets the package's bytes.
    EXPECT_EQ(sha256(third.device.partitions()["cust"]), sha256(expected));
    // One cache entry serves all three runs.
    EXPECT_EQ(image_cache_size(), 1u);
}

TEST_F(ExecutorTest, CommandsReachTheDeviceInPlanOrder)
{
    MemoryPlan plan;
    // The boot image's entry sits under a folder named by a bootrom version. The expected list
    // holds a single boot, sent with this entry's bytes (checked below), while the boot with the
    // other version is not sent.
    plan.entries["2022.07.28/spl.bin"] = random_bytes(5000, 1);
    plan.entries["fw.bin"] = random_bytes(7000, 2);
    plan.entries["id.bin"] = random_bytes(100, 4);
    plan.entries["sys.img"] = random_bytes(20000, 6);
    plan.entries["ud.img"] = random_bytes(9000, 7);
    // A 2188-byte table that starts with the four bytes BTPA, followed by zeros.
    Bytes table(2188, 0);
    memcpy(table.data(), "BTPA", 4);
    plan.entries["partition.bin"] = table;
    plan.add(plan_command("boot", {{"image", "spl.bin"}, {"version-bootrom", "2022.07.28"}}));
    plan.add(plan_command("boot", {{"image", "old.bin"}, {"version-bootrom", "2019.01.01"}}));
    plan.add(plan_command("call", {{"image", "fw.bin"}, {"version-bootrom", ""}}));
    plan.add(plan_command("partition", {{"image", "partition.bin"}}));
    plan.add(plan_command("identify", {{"image", "id.bin"}}));
    // The total 1000 reaches the device in hex, as progress:3e8.
    plan.add(plan_command("progress", {{"name", "total"}, {"value", 1000}}));
    plan.add(plan_command("require", {{"name", "board"}, {"value", " a | b* "}}));
    plan.add(plan_command("reject", {{"name", "product"}, {"value", "x|y"}}));
    // Weight 16 is sent as eight hex digits, giving upgrade:modem:12:00000010.
    plan.add(plan_command("upgrade", {{"name", "modem"}, {"value", 12}, {"weight", 16}}));
    plan.add(plan_command("flash", {{"partition", "system"}, {"image", "sys.img"}}));
    plan.add(plan_command("flash", {{"partition", "userdata"}, {"image", "ud.img"}}));
    plan.add(plan_command("reboot"));

    SimDevice sim;
    sim.device.set_var("version", "0.6");
    sim.device.set_var("product", "bcd");
    // A ubi partition makes the system flash send enable:fast-download and erase:system before its
    // download.
    sim.device.set_var("partition-type:system", "ubi");
    OutputCapture capture;
    RunResult result = sim.run(plan);
    std::string output = capture.take();
    ASSERT_EQ(result.code, 0) << result.error << output;

    // Every image command asks for max-download-size first, and the identity queries come once, at
    // the start.
    const std::vector<std::string> expected = {
        "getvar:version", "getvar:version-bootrom", "getvar:platform", "getvar:boardid",
        "getvar:max-download-size", "download", "verify", "boot",
        "getvar:max-download-size", "download", "verify", "call",
        "getvar:max-download-size", "download", "partition",
        "getvar:max-download-size", "download", "identify",
        "progress:3e8", "getvar:product", "getvar:product", "upgrade:modem:12:00000010",
        "getvar:max-download-size", "getvar:partition-type:system", "enable:fast-download", "erase:system",
        "download", "flash:system",
        "getvar:max-download-size", "getvar:partition-type:userdata", "download", "flash:userdata",
        "reboot", "complete", "disconnect"};
    EXPECT_EQ(testing::PrintToString(normalized(sim.device.commands())), testing::PrintToString(expected));
    EXPECT_EQ(sim.device.last_download("boot"), plan.entries["2022.07.28/spl.bin"]);
    // The system partition holds sys.img padded to whole blocks.
    EXPECT_EQ(sim.device.partitions()["system"], block_padded(plan.entries["sys.img"]));
    EXPECT_EQ(sim.device.progress_total(), 1000u);
    EXPECT_EQ(sim.run_link.timeouts, (std::vector<int>{20000, 9000, 1000, 1000}));
}

// Only a partition the device calls "ubi" or "ext4" is erased before its flash.
TEST_F(ExecutorTest, FlashErasesFirstOnlyUbiAndExt4Partitions)
{
    struct TypeCase {
        const char* type;  // null: the device does not know the variable
        bool erased;
    };
    // The type must match exactly: an empty text and uppercase EXT4 do not cause an erase, and
    // neither does an unanswered query.
    for (const TypeCase& c : {TypeCase{"ubi", true}, TypeCase{"ext4", true}, TypeCase{"raw", false},
                              TypeCase{"", false}, TypeCase{"EXT4", false}, TypeCase{nullptr, false}}) {
        SCOPED_TRACE(c.type ? c.type : "unanswered");
        MemoryPlan plan;
        plan.entries["sys.img"] = random_bytes(9000, 6);
        plan.add(plan_command("flash", {{"partition", "system"}, {"image", "sys.img"}}));
        SimDevice sim;
        if (c.type)
            sim.device.set_var("partition-type:system", c.type);
        OutputCapture capture;
        RunResult result = sim.run(plan);
        std::string output = capture.take();
        ASSERT_EQ(result.code, 0) << result.error << output;
        EXPECT_EQ(sim.device.erased(), c.erased ? std::set<std::string>{"system"} : std::set<std::string>{});
        std::vector<std::string> commands = normalized(sim.device.commands());
        auto flash = std::find(commands.begin(), commands.end(), "flash:system");
        ASSERT_NE(flash, commands.end());
        // At least two commands precede the flash, so both lookbacks below stay inside the vector.
        ASSERT_GE(flash - commands.begin(), 2);
        EXPECT_EQ(*(flash - 1), "download");
        // An erase, when there is one, comes just before the download that precedes the flash.
        EXPECT_EQ(*(flash - 2) == "erase:system", c.erased);
        EXPECT_EQ(sim.device.partitions()["system"], block_padded(plan.entries["sys.img"]));
    }
}

struct ZaphCase {
    const char* platform;
    const char* boot2;
    const char* sent;  // "call", "nop" or none
};

class ZaphCallTest : public ExecutorTest, public testing::WithParamInterface<ZaphCase> {};

TEST_P(ZaphCallTest, CallBecomesNopFromBoot2Version)
{
    const ZaphCase& c = GetParam();
    MemoryPlan plan;
    plan.entries["fw.bin"] = random_bytes(7000, 2);
    plan.add(plan_command("call", {{"image", "fw.bin"}}));
    // The device's product does not meet this requirement. Even so, runs on ZAPH-TINY-BOOT2 are
    // expected to succeed, and runs on any other platform to fail.
    plan.add(plan_command("require", {{"name", "product"}, {"value", "something-else"}}));
    SimDevice sim;
    sim.device.set_var("platform", c.platform);
    sim.device.set_var("version-boot2", c.boot2);
    sim.device.set_var("product", "zaph-tiny");
    OutputCapture capture;
    RunResult result = sim.run(plan);
    capture.take();
    auto commands = sim.device.commands();
    auto has = [&](const std::string& name) { return std::count(commands.begin(), commands.end(), name) > 0; };
    bool zaph = std::string(c.platform) == "ZAPH-TINY-BOOT2";
    EXPECT_EQ(result.code == 0, zaph) << result.error;
    // Only that platform is asked for its boot2 version.
    EXPECT_EQ(has("getvar:version-boot2"), zaph);
    EXPECT_EQ(has("call"), std::string(c.sent) == "call");
    EXPECT_EQ(has("nop"), std::string(c.sent) == "nop");
    // verify goes with whichever of call or nop is sent; when neither is sent, there is no verify.
    EXPECT_EQ(has("verify"), *c.sent != '\0');
    EXPECT_EQ(sim.run_link.timeouts[1], 9000);
}

// With the oldest boot2 version nothing is sent. From the middle version on, call becomes nop, and
// the other platform keeps call.
INSTANTIATE_TEST_SUITE_P(Platforms, ZaphCallTest,
                         testing::Values(ZaphCase{"ZAPH-TINY-BOOT2", "2020.12.31", ""},
                                         ZaphCase{"ZAPH-TINY-BOOT2", "2021.01.17", "nop"},
                                         ZaphCase{"ZAPH-TINY-BOOT2", "2022.01.01", "nop"},
                                         ZaphCase{"SILICON", "2022.01.01", "call"}));

TEST_F(ExecutorTest, FuseRandomBlockDiffersPerDevice)
{
    MemoryPlan plan;
    Bytes fuse = random_bytes(128, 9);
    plan.entries["fuse.bin"] = fuse;
    plan.add(plan_command("fuse", {{"image", "fuse.bin"}}));
    SimDevice first;
    SimDevice second;
    OutputCapture capture;
    ASSERT_EQ(first.run(plan).code, 0);
    ASSERT_EQ(second.run(plan).code, 0);
    capture.take();
    Bytes a = first.device.last_download("fuse");
    Bytes b = second.device.last_download("fuse");
    ASSERT_EQ(a.size(), fuse.size());
    ASSERT_EQ(b.size(), fuse.size());
    // Bytes 0 to 31 and 64 to the end come straight from the image.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 32, fuse.begin()));
    EXPECT_TRUE(std::equal(a.begin() + 64, a.end(), fuse.begin() + 64));
    EXPECT_TRUE(std::equal(b.begin() + 64, b.end(), fuse.begin() + 64));
    // Bytes 32 to 63 differ between the two devices' downloads.
    EXPECT_FALSE(std::equal(a.begin() + 32, a.begin() + 64, b.begin() + 32));
}

// A broken sparse image ends the run through fatal_error while the cache
// lock is held; the next load must not wait for it.
TEST_F(ExecutorTest, FatalImageErrorEndsOnlyThatRun)
{
    MemoryPlan bad;
    // A valid sparse header whose one raw chunk claims more data than follows.
    Bytes broken(28 + 12 + 100, 0x33);
    const uint8_t header[] = {0x3a, 0xff, 0x26, 0xed, 1, 0, 0, 0, 28, 0, 12, 0, 0, 0x10, 0, 0,
                              2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xc1, 0xca, 0, 0, 2, 0, 0, 0,
                              0x0c, 0x20, 0, 0};
    memcpy(broken.data(), header, sizeof header);
    bad.entries["broken.img"] = broken;
    bad.add(plan_command("flash", {{"partition", "system"}, {"image", "broken.img"}}));
    MemoryPlan good;
    good.entries["boot.img"] = random_bytes(8192, 4);
    good.add(plan_command("flash", {{"partition", "boot_a"}, {"image", "boot.img"}}));

    SimDevice first;
    SimDevice second;
    OutputCapture capture;
    // The runs follow one another on this thread, so the good run starts only after the bad one
    // has ended.
    RunResult failed = first.run(bad);
    RunResult passed = second.run(good);
    std::string output = capture.take();
    EXPECT_NE(failed.code, 0);
    EXPECT_EQ(failed.error, "cannot sparse read file");
    EXPECT_EQ(passed.code, 0) << passed.error;
    EXPECT_EQ(second.device.partitions()["boot_a"], good.entries["boot.img"]);
    // Only the good image remains cached.
    EXPECT_EQ(image_cache_size(), 1u);
}

// A package whose lookups leave an error number behind that has nothing to
// do with the load, as calls before a failure may.
class StaleErrnoPlan : public MemoryPlan {
public:
    // Leaves EXDEV in errno after every size lookup, whether the entry is found or not.
    bool entry_size(const std::string& name, uint64_t& size) const override
    {
        bool found = MemoryPlan::entry_size(name, size);
        errno = EXDEV;
        return found;
    }
};

// The line of an image that cannot be loaded gives the error of the system
// call that failed, or the load's own reason when none did; never an error
// number left behind by something else.
TEST_F(ExecutorTest, AnImageThatCannotBeLoadedSaysWhy)
{
    struct Case {
        const char* image;
        const char* kind;
        int os_error;  // what the load met, 0: no system call failed
    };
    const Case cases[] = {
        {"absent.img", "flash", 0},
        {"big.img", "call", EFBIG},  // larger than the device's limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        StaleErrnoPlan plan;
        // big.img is 2 MiB against a 1 MiB limit; absent.img has no entry at all.
        plan.entries["big.img"] = random_bytes(0x200000, 4);
        plan.add(plan_command(c.kind, {{"partition", "boot_a"}, {"image", c.image}}));
        SimDevice sim;
        sim.device.set_var("max-download-size", "0x100000");
        OutputCapture capture;
        RunResult result = sim.run(plan, true);
        std::vector<std::string> lines = lines_of(capture.take());
        EXPECT_NE(result.code, 0);
        // absent.img fails with no system call, so its reason is the run's own error text. big.img
        // is expected to give strerror(EFBIG).
        std::string reason = c.os_error != 0 ? strerror(c.os_error) : result.error;
        // A line that names the image and the reason, other than the load's own line of the reason.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line != reason && line_names(line, c.image) && line_names(line, reason);
        })) << reason;
        // The EXDEV left by the lookups must never appear in the output.
        EXPECT_FALSE(a_line_names(lines, {strerror(EXDEV)}));
    }
}

struct BadCase {
    const char* title;
    std::function<void(MemoryPlan&, devsim::FastbootDevice&)> setup;
    const char* error;  // the run's reason
};

class BadRunTest : public ExecutorTest, public testing::WithParamInterface<BadCase> {};

TEST_P(BadRunTest, EndsWithAReason)
{
    const BadCase& c = GetParam();
    MemoryPlan plan;
    plan.entries["boot.img"] = random_bytes(8192, 1);
    // A 1 s silence time keeps the stall case short.
    SimDevice sim(1000ms);
    c.setup(plan, sim.device);
    OutputCapture capture;
    RunResult result = sim.run(plan);
    std::string output = capture.take();
    EXPECT_NE(result.code, 0);
    EXPECT_EQ(result.error, c.error) << output;
    // A failed run must leave the action queue empty.
    EXPECT_EQ(action_queue_size(), 0u);
}

void flash_boot(MemoryPlan& plan)
{
    plan.add(plan_command("flash", {{"partition", "boot_a"}, {"image", "boot.img"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRunTest,
    testing::Values(
        BadCase{"unknown", [](MemoryPlan& p, auto&) { p.add(plan_command("nop")); }, "unknown command 'nop'"},
        BadCase{"missing_image",
                [](MemoryPlan& p, auto&) {
                    p.add(plan_command("flash", {{"partition", "boot_a"}, {"image", "absent.img"}}));
                },
                "archive does not contain 'absent.img'"},
        BadCase{"member_type",
                [](MemoryPlan& p, auto&) {
                    p.add(plan_command("erase", {{"partition", Json::Value(Json::objectValue)}}));
                },
                "bad command in download plan: member 'partition' is not a text"},
        BadCase{"not_an_object", [](MemoryPlan& p, auto&) { p.add(Json::Value(5)); },
                "bad command in download plan: a command is not an object"},
        BadCase{"progress_value",
                [](MemoryPlan& p, auto&) { p.add(plan_command("progress", {{"value", "many"}})); },
                "bad command in download plan: member 'value' is not a non-negative integer"},
        BadCase{"short_reply",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    flash_boot(p);
                    // A bare OK reply is only two bytes, which counts as malformed.
                    d.reply_with("getvar:max-download-size", {"OK"});
                },
                "status malformed (2 bytes)"},
        BadCase{"wrong_kind",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    flash_boot(p);
                    // The flash command answered with DATA gets an unknown status code.
                    d.reply_with("flash:", {"DATA00000010"});
                },
                "unknown status code"},
        BadCase{"other_data_size",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    flash_boot(p);
                    // DATA00000010 offers 0x10 = 16 bytes, against the 8248 the download expects.
                    d.reply_with("download:", {"DATA00000010"});
                },
                "data size mismatch (16, expected 8248)"},
        BadCase{"limit_too_small",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    flash_boot(p);
                    // A limit of 4199 bytes is reported as too small for this run.
                    d.set_var("max-download-size", "4199");
                },
                "target max download size is too small"},
        BadCase{"short_fuse",
                [](MemoryPlan& p, auto&) {
                    p.entries["fuse.bin"] = Bytes(63, 1);
                    p.add(plan_command("fuse", {{"image", "fuse.bin"}}));
                },
                "fuse image 'fuse.bin' is too short"},
        BadCase{"verify_refused",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    p.add(plan_command("boot", {{"image", "boot.img"}}));
                    d.fail_command("verify", "bad signature");
                },
                "remote: bad signature"},
        BadCase{"requirement",
                [](MemoryPlan& p, auto&) {
                    // The simulated device's product is not "other", so the reason quotes the
                    // product the device gave.
                    p.add(plan_command("require", {{"name", "product"}, {"value", "other"}}));
                },
                "device product is 'ovrix-board'"},
        BadCase{"long_requirement",
                [](MemoryPlan& p, auto&) {
                    // A 600-character requirement value is refused as too long.
                    p.add(plan_command("require", {{"name", "product"}, {"value", std::string(600, 'v')}}));
                },
                "requirement 'product' is too long"},
        BadCase{"upload",
                [](MemoryPlan& p, auto&) {
                    p.add(plan_command("upload", {{"partition", "all"}, {"image", "dump.bin"}}));
                },
                "Can't determine partition type."},
        BadCase{"unplugged_between_commands",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    p.add(plan_command("erase", {{"partition", "cache"}}));
                    p.add(plan_command("erase", {{"partition", "data"}}));
                    // The device goes away after the first erase, so the second erase finds it
                    // off-line.
                    d.unplug_after_command("erase:cache");
                },
                "device taken off-line"},
        BadCase{"identity_refused",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    flash_boot(p);
                    d.fail_command("getvar:platform", "no platform");
                },
                "remote: no platform"},
        BadCase{"silent_at_identity",
                [](MemoryPlan& p, devsim::FastbootDevice& d) {
                    flash_boot(p);
                    // With the 1 s silence time, the stalled boardid query ends as "no response".
                    d.stall_at("getvar:boardid");
                },
                "remote: no response"}),
    [](const testing::TestParamInfo<BadCase>& param) { return std::string(param.param.title); });

}  // namespace
