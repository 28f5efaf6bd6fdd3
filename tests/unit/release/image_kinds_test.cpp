// Image kinds run alone on a job of the test's own making: the bytes they
// write and the failures they report, with no configuration behind them.
#include "release/config/json.h"
#include "release/images/kinds/image_kind.h"
#include "support/release_tree.h"
#include "unit/release/release_unit.h"

#include "core/files.h"
#include "core/unique_fd.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <map>
#include <set>

namespace {

// The entry and the output file of a fake job, made before its ImageJob.
struct FakeJobFiles {
    // Kept in a base listed before ImageJob, so the entry and the output file exist before
    // ImageJob's constructor is handed them.
    Json::Value entry;
    // A temporary file opened at construction; the kind writes here and written() reads it back.
    UniqueFd output{tmpfile_fd()};
};

// A job whose member images are texts, made into files on demand, and whose
// partitions the test lists.
class FakeJob final : private FakeJobFiles, public ImageJob {
public:
    // The entry is first copied into the FakeJobFiles base, then ImageJob gets that copy and the
    // output descriptor.
    explicit FakeJob(const Json::Value& entry)
        : FakeJobFiles{entry}, ImageJob(FakeJobFiles::entry, output.get(), 1)
    {
    }

    // A name missing from this map makes make() fail, as a name in failing does.
    std::map<std::string, std::string> members;  // entry name -> bytes
    std::set<std::string> failing;               // members whose making fails
    // Every call is recorded, failed ones included, so tests see both the order of making and
    // where it stopped.
    std::vector<std::string> asked;              // make()'s names, in order
    std::vector<PartitionNode> nodes;
    Json::Value flash_entries{Json::arrayValue};
    ReleaseConfigSet root;

    // What the kind wrote.
    std::string written() const
    {
        // Reads with pread from offset 0 upward, so the result does not depend on the descriptor's
        // current position; the loop ends at end of file or on a read error, keeping what it has
        // read so far.
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(out(), buffer, sizeof buffer, at)) > 0; at += n)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }

    // Records the name before anything can fail. A name that is failing or has no member returns
    // false. The first success writes the member's bytes into a temporary file, and later calls
    // for the same name reuse it.
    bool make(const std::string& name) override
    {
        asked.push_back(name);
        if (failing.count(name) || !members.count(name))
            return false;
        if (!files_.count(name)) {
            UniqueFd fd(tmpfile_fd());
            const std::string& bytes = members.at(name);
            // A short write fails the test but still leaves make() returning true.
            EXPECT_TRUE(write_fully(fd.get(), bytes.data(), bytes.size()));
            files_[name] = std::move(fd);
        }
        return true;
    }
    // Only names made successfully have a file; the size is the member text's length and ".bin" is
    // appended, so member "a" is offered as "a.bin".
    std::optional<ImageFile> image(const std::string& name) const override
    {
        auto found = files_.find(name);
        if (found == files_.end())
            return std::nullopt;
        return ImageFile{found->second.get(), members.at(name).size(), name + ".bin"};
    }
    // This and laid_out() expose the same nodes vector, so the kind walks exactly what the test
    // lists.
    std::vector<PartitionNode> partitions() const override { return nodes; }
    std::vector<PartitionNode>* laid_out() override { return &nodes; }
    // The remaining overrides give fixed answers: fitting succeeds, no flashed vstart, no keys, no
    // stage.
    bool fit_images() override { return true; }
    bool flashed_vstart(const std::string&, uint64_t&) const override { return false; }
    Json::Value& flashes() override { return flash_entries; }
    std::string bootloader_partition() const override { return {}; }
    std::vector<KeyFile> keys() const override { return {}; }
    ReleaseStage stage() const override { return RELEASE_STAGE_NONE; }
    std::string stage_dir() const override { return {}; }
    CertSettings cert_settings() const override { return {}; }
    const ReleaseConfigSet& release_root() const override { return root; }

private:
    // Owns one descriptor per member made, closed when the job is destroyed.
    std::map<std::string, UniqueFd> files_;
};

struct Written {
    bool ok = false;
    std::string output;
};

// Runs the named kind on the job with its printed output captured; an unknown format fails the
// test and returns ok false with no output.
Written write(const char* format, FakeJob& job)
{
    Written run;
    const ImageKind* kind = release_image_kind(format);
    EXPECT_NE(kind, nullptr) << format;
    std::string error;  // thrown once the output is no longer captured
    if (kind)
        run.output = captured([&] {
            // The ReleaseError is caught inside the capture and rethrown after it, so a test
            // expecting the throw still gets one once capturing has ended.
            try {
                run.ok = kind->write(job);
            } catch (const ReleaseError& e) {
                error = e.what();
            }
        });
    // The rethrow carries only the message; the captured output is lost along with run.
    if (!error.empty())
        throw ReleaseError(error);
    return run;
}

// A raw partition with the given name, start and depth; every other field keeps its default.
PartitionNode node(const char* name, uint64_t start, int depth)
{
    PartitionNode n;
    n.name = name;
    n.format = "raw";
    n.start = start;
    n.depth = depth;
    return n;
}

// Little-endian: 0x11223344 stored at at gives the bytes 44 33 22 11 in that order.
void put32(std::string& bytes, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The boot-control record as the device reads it: suffix, "BCAB", version 1,
// slot count, the bootloader's sector, each slot's byte, CRC-32 of the first
// 28 bytes at 28, zeros to 4096.
std::string boot_record(const std::string& suffix, uint8_t slots, uint8_t sector, const std::string& slot_bytes)
{
    std::string bytes(4096, '\0');
    // The suffix overwrites its own length from byte 0, so callers pass at most four bytes; byte
    // 10 and the odd bytes from 13 stay zero.
    bytes.replace(0, suffix.size(), suffix);
    bytes.replace(4, 4, "BCAB");
    bytes[8] = 1;
    bytes[9] = static_cast<char>(slots);
    bytes[11] = static_cast<char>(sector);
    // Slot bytes go to every other byte from 12, so slot_bytes must hold four characters.
    for (size_t slot = 0; slot < 4; ++slot)
        bytes[12 + 2 * slot] = slot_bytes[slot];
    // zlib's crc32 seeded with 0 over bytes 0 to 27, stored little-endian at 28.
    put32(bytes, 28, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 28)));
    return bytes;
}

Json::Value btcb_entry(const char* suffix, int slots, int current)
{
    Json::Value entry = release_json(R"({"name": "bootctrl", "format": "btcb"})");
    entry["btcb"]["slotSuffix"] = suffix;
    entry["btcb"]["numSlot"] = slots;
    entry["btcb"]["currentSlot"] = current;
    return entry;
}

TEST(ImageKindBtcb, TheRecordPointsAtTheBootloaderOfItsSlot)
{
    // The bytes expected for the current slot, for other slots within the count, and for slots
    // past it.
    const std::string current = "\xEF", other = "\x77", none(1, '\0');
    struct {
        const char* what;
        const char* suffix;
        int slots, current;
        uint64_t loader_start;
        std::string expected;
        const char* line;  // printed besides, or ""
    } cases[] = {
        {"slot a of two", "_a", 2, 0, 0x10000, boot_record("_a", 2, 0x80, current + other + none + none), ""},
        {"slot b of four", "_b", 4, 1, 0x200, boot_record("_b", 4, 1, other + current + other + other), ""},
        {"a slot count past three bits", "", 9, 3, 0x400, boot_record("", 1, 2, other + none + none + current), ""},
        {"a long suffix is cut to four bytes", "_slot", 1, 0, 0x1000,
         boot_record("_slo", 1, 8, current + none + none + none), ""},
        {"a start off the sector grid", "_a", 2, 0, 0x10100, boot_record("_a", 2, 0x80, current + other + none + none),
         "  warning: bootloader_a starts at 0x10100, which the boot control record cannot give in 512-byte sectors 1 "
         "to 255; it gives sector 128.\n"},
    };
    // The sector is loader_start / 512: 0x10000 gives 0x80 and 0x200 gives 1; 0x10100 is no whole
    // sector, still gives 128, and prints the warning. A count of 9 is written as 1, its low three
    // bits, so slot 0 is other and slot 3 current.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeJob job(btcb_entry(c.suffix, c.slots, c.current));
        std::string suffix = c.suffix;
        // nor0 at depth 1, then at depth 2 the control partition first at 0, the slot's bootloader
        // right after it, and data.
        job.nodes = {node("nor0", 0, 1), node(("bootctrl" + suffix).c_str(), 0, 2),
                     node(("bootloader" + suffix).c_str(), c.loader_start, 2), node("data", 0x20000, 2)};
        Written run = write("btcb", job);
        ASSERT_TRUE(run.ok) << run.output;
        // The exact comparison also checks that aligned starts print nothing.
        EXPECT_EQ(run.output, c.line);
        EXPECT_EQ(job.written(), c.expected);
    }
}

TEST(ImageKindBtcb, ALayoutWithoutTheSlotsBootloaderNextToItsControlWritesNothing)
{
    struct {
        const char* what;
        std::vector<PartitionNode> nodes;
        const char* line;
    } cases[] = {
        {"control not first", {node("bootctrl_a", 0x1000, 2), node("bootloader_a", 0x2000, 2)},
         "  error: bootctrl_a should be the first sub-partition!\n"},
        {"bootloader on another level", {node("bootctrl_a", 0, 2), node("bootloader_a", 0x2000, 3)},
         "  error: bootloader_a should be the neighbour partition of bootctrl_a!\n"},
        {"a level between them", {node("bootctrl_a", 0, 2), node("deeper", 0x1000, 3), node("bootloader_a", 0x2000, 2)},
         "  error: not found bootloader_a partition neighbour to bootctrl_a!\n"},
        {"bootloader in the first sector", {node("bootctrl_a", 0, 2), node("bootloader_a", 0x100, 2)},
         "  error: not found bootloader_a partition!\n"},
        {"no bootloader", {node("bootctrl_a", 0, 2), node("bootloader_b", 0x1000, 2)},
         "  error: not found bootloader_a partition!\n"},
    };
    // A bootloader at 0x100 lies inside the first 512-byte sector and is reported as not found,
    // just like a missing one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses suffix "_a" with two slots, so only the node list varies.
        FakeJob job(btcb_entry("_a", 2, 0));
        job.nodes = c.nodes;
        Written run = write("btcb", job);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.output, c.line);
        // A failed layout check leaves the output file empty.
        EXPECT_EQ(job.written(), "");
    }
}

TEST(ImageKindAggr, MembersAreMadeThenWrittenBackToBack)
{
    FakeJob job(release_json(R"({"name": "all", "format": "aggr",
        "aggr": [{"image": "b"}, {"image": "a"}, {"image": "b"}, {"image": "empty"}]})"));
    // b is 3 MiB plus three bytes, far more than written()'s 4096-byte buffer; "empty" adds no
    // bytes.
    job.members = {{"a", "first"}, {"b", std::string(3 << 20, 'b') + "end"}, {"empty", ""}};
    Written run = write("aggr", job);
    ASSERT_TRUE(run.ok) << run.output;
    // "b" is asked for twice, and the second call reuses the file made by the first.
    EXPECT_EQ(job.asked, (std::vector<std::string>{"b", "a", "b", "empty"}));
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing the multi-megabyte
    // strings.
    EXPECT_TRUE(job.written() == job.members["b"] + "first" + job.members["b"]);
}

TEST(ImageKindAggr, AMemberThatCannotBeMadeStopsTheImage)
{
    FakeJob job(release_json(R"({"name": "all", "format": "aggr", "aggr": [{"image": "a"}, {"image": "b"},
        {"image": "c"}]})"));
    job.members = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
    job.failing = {"b"};
    Written run = write("aggr", job);
    EXPECT_FALSE(run.ok);
    // Making stops at the failing "b", so "c" is never asked for.
    EXPECT_EQ(job.asked, (std::vector<std::string>{"a", "b"}));
    // Nothing is written once a member fails.
    EXPECT_EQ(job.written(), "");

    // The second element is a bare string rather than an object with "image".
    FakeJob wrong(release_json(R"({"name": "all", "format": "aggr", "aggr": [{"image": "a"}, "b"]})"));
    wrong.members = {{"a", "first"}};
    EXPECT_THROW(write("aggr", wrong), ReleaseError);
    EXPECT_TRUE(wrong.asked.empty());  // the members are checked before any is made
}

}  // namespace
