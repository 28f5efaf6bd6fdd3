// Partition upload against a simulated device that holds storage and a
// table: the files it writes, its stages, and the device answers it refuses.
#include "formats/partition_table.h"
#include "download/upload.h"
#include "fastboot/action_queue.h"
#include "fastboot/fastboot.h"
#include "fastboot/util.h"
#include "memory_link.h"
#include "output_capture.h"
#include "support/line_names.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using devsim::Bytes;
namespace fs = std::filesystem;

// Deterministic pseudo-random storage: each byte is bits 16 to 23 of a linear congruential state
// seeded with 7, so neighbouring regions differ and a file cut from the wrong offset fails its
// byte comparison.
Bytes storage_bytes(size_t size)
{
    Bytes bytes(size);
    uint32_t x = 7;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// Start and size are stored as given; vstart is always left unset, and vsize stays unset unless
// passed, as the ext4 entries below do to get an image of their first vsize bytes.
PartitionEntry entry(const std::string& name, const std::string& type, uint64_t start, uint64_t size,
                     uint64_t vsize = PARTITION_VALUE_UNSET)
{
    PartitionEntry e;
    e.name = name;
    e.type = type;
    e.start = start;
    e.size = size;
    e.vstart = PARTITION_VALUE_UNSET;
    e.vsize = vsize;
    return e;
}

// Serializes the entries in the BTPB layout for the simulated device; a failed write is recorded
// by EXPECT_TRUE, but the test goes on with whatever bytes were produced.
Bytes table_of(const std::vector<PartitionEntry>& entries)
{
    PartitionTable table;
    table.layout = PartitionLayout::BTPB;
    table.entries = entries;
    Bytes out;
    EXPECT_TRUE(partition_table_write(table, out));
    return out;
}

// Copies the half-open range [start, start + size); start + size must not pass the end of bytes.
Bytes slice(const Bytes& bytes, uint64_t start, uint64_t size)
{
    return Bytes(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(start + size));
}

// Reads the whole file in binary mode; a file that cannot be opened yields no bytes rather than an
// error.
Bytes file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A private image container holding `images` at their offsets.
Bytes priv_container(const std::vector<std::pair<std::string, Bytes>>& images, size_t size)
{
    // Layout built here: a 16-byte header with the magic at 0 and the image count at byte 4, then
    // one 48-byte entry per image, then the images packed back to back; size must cover all of it,
    // and what is left stays zero.
    Bytes out(size, 0);
    const uint8_t magic[4] = {0x56, 0x49, 0x52, 0x50};
    memcpy(out.data(), magic, 4);
    out[4] = static_cast<uint8_t>(images.size());
    // Image data starts after the header and the entry table: with two images it begins at 16 + 96
    // = 112, so 'boot' (300 bytes) sits at 112 and 'dtb' at 412.
    size_t offset = 16 + 48 * images.size();
    for (size_t i = 0; i < images.size(); ++i) {
        uint8_t* e = out.data() + 16 + 48 * i;
        // Name bytes go at the entry's start, ahead of the offset field at 32; the zero fill ends
        // names shorter than 32 bytes.
        memcpy(e, images[i].first.c_str(), images[i].first.size());
        for (int k = 0; k < 4; ++k) {
            // Offset at entry byte 32 and size at byte 40, each as the low four bytes in
            // little-endian order.
            e[32 + k] = static_cast<uint8_t>(offset >> (8 * k));
            e[40 + k] = static_cast<uint8_t>(images[i].second.size() >> (8 * k));
        }
        memcpy(out.data() + offset, images[i].second.data(), images[i].second.size());
        offset += images[i].second.size();
    }
    return out;
}

// Each upload runs with the current directory in a fresh scratch 'work' folder, because the upload
// writes relative paths such as 'upload/7/boot.part'; the fastboot error and the action queue are
// process-wide, so they are reset before each test.
class UploadTest : public testing::Test {
protected:
    void SetUp() override
    {
        fastboot_error_free();
        action_queue_clear();
        root = scratch.path();
        fs::create_directories(root / "work");
        previous = fs::current_path();
        fs::current_path(root / "work");
    }
    void TearDown() override
    {
        // Returns to the directory the process had before, so later tests don't run inside a
        // scratch folder.
        fs::current_path(previous);
    }

    // Runs the upload on a device with this storage and table.
    int upload(devsim::FastbootDevice& device, const std::string& partition = "all",
               const std::string& version = "2022.07.28")
    {
        // Opens the in-memory link to the simulated device as an ordinary Transport for
        // upload_partitions.
        devsim::MemoryLink link(device, std::chrono::milliseconds(2000));
        std::unique_ptr<Transport> transport = link.open();
        OutputCapture capture;
        // Files land under 'upload/7' in the work folder; the version picks the stage size, so the
        // default '2022.07.28' gets large stages and older versions small ones.
        int result = upload_partitions(*transport, partition, UploadPlace{"upload/7", version});
        // Everything printed during the upload is kept in output for the tests' line checks and
        // failure messages.
        output = capture.take();
        return result;
    }

    // A fresh working folder for the next case of a table.
    void fresh_work()
    {
        // Leaves 'work' before removing it, so the process is not left inside a deleted folder;
        // the error is cleared because a previous case may have set it.
        fs::current_path(root);
        fs::remove_all(root / "work");
        fs::create_directories(root / "work");
        fs::current_path(root / "work");
        fastboot_error_free();
    }

    // The files of the device's upload folder, with their bytes.
    std::map<std::string, Bytes> uploaded() const
    {
        // directory_iterator throws if the folder is missing, so callers rely on the upload having
        // created 'upload/7' even when it writes no file.
        fs::path folder = root / "work" / "upload" / "7";
        std::map<std::string, Bytes> files;
        for (const auto& file : fs::directory_iterator(folder))
            files[file.path().filename().string()] = file_bytes(file.path());
        return files;
    }

    std::vector<std::string> stage_commands(const devsim::FastbootDevice& device)
    {
        std::vector<std::string> stages;
        // rfind from position 0 can only match at the start, which makes this a prefix test for
        // 'ulstage:' commands.
        for (const std::string& command : device.commands())
            if (command.rfind("ulstage:", 0) == 0)
                stages.push_back(command);
        return stages;
    }

    // The scratch folder's name starts with this prefix; root is that folder, and previous is the
    // directory TearDown returns to.
    ScratchFolder scratch{"ovrix-upload-"};
    fs::path root;
    fs::path previous;
    std::string output;
};

TEST_F(UploadTest, AreasAndFlashDevicesAreReadBackAndCut)
{
    // 3 MiB of storage: two 1 MiB areas inside the 2 MiB 'emmc' flash, then the 1 MiB 'nor' flash.
    Bytes storage = storage_bytes(0x300000);
    Bytes priv = priv_container({{"boot", Bytes(300, 0xb0)}, {"dtb", Bytes(77, 0xd7)}}, 0x1000);
    // The container goes where 'keys' will be read: a2's start 0x100000 plus keys' offset 0x12000,
    // written as 0x110000 + 0x2000.
    memcpy(storage.data() + 0x110000 + 0x2000, priv.data(), priv.size());
    // Partitions listed after an area or flash are placed relative to it: boot at 0x1000 in a1 is
    // absolute 0x1000, system at 0x4000 in a2 is 0x104000, keys is 0x112000, and env at 0x800 in
    // nor is 0x200800.
    std::vector<PartitionEntry> entries = {
        entry("all", "group", 0, 0x300000),
        entry("emmc", "flash", 0, 0x200000),
        entry("a1", "area", 0, 0x100000),
        entry("boot", "part", 0x1000, 0x8000),
        entry("a2", "area", 0x100000, 0x100000),
        entry("system", "ext4", 0x4000, 0x20000, 0x18000),
        entry("keys", "priv", 0x12000, 0x1000),
        entry("nor", "flash", 0x200000, 0x100000),
        entry("env", "raw", 0x800, 0x400),
    };
    devsim::FastbootDevice device;
    device.set_storage(storage, table_of(entries));
    ASSERT_EQ(upload(device), 0) << output;

    fs::path folder = root / "work" / "upload" / "7";
    // The ext4 entry yields its whole size as system.ext4 and its first vsize (0x18000) bytes as
    // system.img; the container yields keys.priv plus one keys.<name> per image; emmc gets no file
    // of its own, while nor is dumped whole as nor.flash.
    std::map<std::string, Bytes> expected = {
        {"a1.area", slice(storage, 0, 0x100000)},
        {"a2.area", slice(storage, 0x100000, 0x100000)},
        {"nor.flash", slice(storage, 0x200000, 0x100000)},
        {"boot.part", slice(storage, 0x1000, 0x8000)},
        {"system.ext4", slice(storage, 0x104000, 0x20000)},
        {"system.img", slice(storage, 0x104000, 0x18000)},
        {"keys.priv", priv},
        {"keys.boot", Bytes(300, 0xb0)},
        {"keys.dtb", Bytes(77, 0xd7)},
        {"env.raw", slice(storage, 0x200800, 0x400)},
    };
    std::set<std::string> names;
    for (const auto& file : fs::directory_iterator(folder))
        names.insert(file.path().filename().string());
    // The same count as expected, so together with the byte checks below, no extra file was
    // written.
    EXPECT_EQ(names.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(file_bytes(folder / name) == bytes);
        struct stat info{};
        ASSERT_EQ(stat((folder / name).c_str(), &info), 0);
        // Each file is readable and writable by its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_NE(output.find("extracting partition 'boot' to 'upload/7/boot.part'"), std::string::npos);
    // One stage each at the large stage size; the whole "emmc" is not read.
    EXPECT_EQ(stage_commands(device),
              (std::vector<std::string>{"ulstage:0000000000:00100000", "ulstage:0000100000:00100000",
                                        "ulstage:0000200000:00100000"}));
    // Progress counts the 3 MiB read, matching the three stages.
    EXPECT_EQ(device.progress_total(), 0x300000u);
}

// 0x900000 bytes in 0x400000-byte stages gives two full stages of 4 MiB and a last one of the
// remaining 1 MiB; the older version '2021.05.01' picks the small stage size.
TEST_F(UploadTest, OlderBootRomsAreReadInSmallStages)
{
    Bytes storage = storage_bytes(0x900000);
    devsim::FastbootDevice device;
    device.set_storage(storage, table_of({entry("all", "group", 0, 0x900000), entry("a", "area", 0, 0x900000)}));
    ASSERT_EQ(upload(device, "all", "2021.05.01"), 0) << output;
    // Stage commands carry a 10-hex-digit offset and an 8-hex-digit size.
    EXPECT_EQ(stage_commands(device),
              (std::vector<std::string>{"ulstage:0000000000:00400000", "ulstage:0000400000:00400000",
                                        "ulstage:0000800000:00100000"}));
    EXPECT_TRUE(file_bytes(root / "work" / "upload" / "7" / "a.area") == storage);
}

TEST_F(UploadTest, BadAnswersAndBadNamesFailWithTheirReason)
{
    // Each case sets up the device, uploads the named partition and expects -1 with the message in
    // the output or, when the message is empty, only a fastboot error.
    struct Case {
        const char* what;
        std::vector<PartitionEntry> entries;
        std::function<void(devsim::FastbootDevice&)> configure;
        const char* partition;
        const char* message;
    };
    const std::vector<PartitionEntry> good = {entry("all", "group", 0, 0x10000), entry("a", "area", 0, 0x10000),
                                              entry("p", "raw", 0, 0x100)};
    // A size of '1000' is read as hex 0x1000, which differs from the table's 0x10000; '0X1000'
    // gets a second prefix from normalize_hex_text and no longer parses; a name or type with a
    // slash or a leading dot cannot become a file name.
    const Case cases[] = {
        {"other partition", good,
         [](devsim::FastbootDevice& d) {
             // 'boot' is given a type, size and start on the device, and the upload still refuses
             // it because only "all" is accepted.
             d.set_var("partition-type:boot", "raw");
             d.set_var("partition-size:boot", "0x100");
             d.set_var("partition-start:boot", "0");
         },
         "boot", "only support \"all\" partition\n"},
        {"all is no group", good, [](devsim::FastbootDevice& d) { d.set_var("partition-type:all", "raw"); }, "all",
         "only support \"all\" partition\n"},
        {"size without prefix is hex", good, [](devsim::FastbootDevice& d) { d.set_var("partition-size:all", "1000"); },
         "all", "error flash size in partition table\n"},
        {"upper-case prefix", good, [](devsim::FastbootDevice& d) { d.set_var("partition-size:all", "0X1000"); },
         "all", "Couldn't parse partition(all) size '0x0X1000'.\n"},
        {"no size", good, [](devsim::FastbootDevice& d) { d.fail_command("getvar:partition-size", "no"); }, "all",
         "Unable to get partition size\n"},
        {"name with a slash", {entry("all", "group", 0, 0x10000), entry("../evil", "area", 0, 0x10000)}, {}, "all",
         "partition '../evil' of type 'area' cannot be a file name\n"},
        {"type with a slash", {entry("all", "group", 0, 0x10000), entry("a", "area", 0, 0x10000),
                               entry("x", "/../../evil", 0, 16)}, {}, "all",
         "partition 'x' of type '/../../evil' cannot be a file name\n"},
        {"hidden name", {entry("all", "group", 0, 0x10000), entry(".profile", "area", 0, 0x10000)}, {}, "all",
         "partition '.profile' of type 'area' cannot be a file name\n"},
        {"fewer bytes than announced", good, [](devsim::FastbootDevice& d) { d.upload_size_error(-10); }, "all",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts in an empty work folder.
        fs::current_path(root);
        fs::remove_all(root / "work");
        fs::create_directories(root / "work");
        fs::current_path(root / "work");
        devsim::FastbootDevice device;
        device.set_storage(storage_bytes(0x10000), table_of(c.entries));
        if (c.configure)
            c.configure(device);
        EXPECT_EQ(upload(device, c.partition), -1);
        // An empty message means the failure is checked through the global fastboot error instead
        // of the output.
        if (*c.message) {
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
        } else {
            EXPECT_NE(fastboot_error(), "");
        }
        // Nothing left the device's folder.
        for (const auto& file : fs::recursive_directory_iterator(root)) {
            if (file.is_regular_file()) {
                EXPECT_EQ(file.path().parent_path(), root / "work" / "upload" / "7") << file.path();
            }
        }
        // The queue is cleared between cases, since the fixture only does so in SetUp.
        action_queue_clear();
    }
}

// A stage or table that brings other than its announced count fails the
// upload, and none of its bytes reach the file.
TEST_F(UploadTest, WrongAmountsOfDataFailTheUpload)
{
    // extra is how many bytes the device sends beyond the announced count, negative for fewer;
    // stages_only limits this to upload stages, otherwise the table's upload is affected too.
    struct AmountCase {
        int64_t extra;
        bool stages_only;
        const char* error;
        bool announced = false;  // the answer announces the extra bytes too
    };
    // Unannounced extra bytes are caught by the protocol's read; announced ones pass it and fail
    // the upload's own check against the 0x10000-byte stage, as 65536 + 10 = 65546 shows; the case
    // with FASTBOOT_UPLOAD_ROOM extra reports 67536, so that room is 2000 bytes.
    const char* too_much = "data read failure (receive overflow, target sent too much fastboot data)";
    const AmountCase cases[] = {
        {10, true, too_much},
        {5000, true, too_much},  // more than the room past the count
        {10, false, too_much},   // the table already
        {-10, true, "data read failure (short transfer)"},
        {10, true, "upload stage of 'upload/7/a.area' brought 65546 bytes of 65536", true},
        {FASTBOOT_UPLOAD_ROOM, true, "upload stage of 'upload/7/a.area' brought 67536 bytes of 65536", true},
        {-10, true, "upload stage of 'upload/7/a.area' brought 65526 bytes of 65536", true},
    };
    for (const AmountCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.extra) + (c.stages_only ? " in the stage" : " in the table") +
                     (c.announced ? ", announced" : ""));
        fs::current_path(root);
        fs::remove_all(root / "work");
        fs::create_directories(root / "work");
        fs::current_path(root / "work");
        fastboot_error_free();
        devsim::FastbootDevice device;
        device.set_storage(storage_bytes(0x10000),
                           table_of({entry("all", "group", 0, 0x10000), entry("a", "area", 0, 0x10000)}));
        device.upload_size_error(c.extra, c.stages_only, c.announced);
        EXPECT_EQ(upload(device), -1);
        EXPECT_EQ(fastboot_error(), c.error);
        fs::path area = root / "work" / "upload" / "7" / "a.area";
        // A wrong table fails before the area file is created; a wrong stage fails after creating
        // it, and the file stays empty.
        EXPECT_EQ(fs::exists(area), c.stages_only);
        if (c.stages_only) {
            EXPECT_EQ(fs::file_size(area), 0u);
        }
        action_queue_clear();
    }
}

// Two entries of the table that make one file fail the upload before
// anything is written.
TEST_F(UploadTest, FilesThatWouldReplaceOthersFailTheUpload)
{
    struct Case {
        const char* what;
        std::vector<PartitionEntry> entries;
        const char* message;
    };
    const PartitionEntry all = entry("all", "group", 0, 0x10000);
    // Each case maps two table entries to one file name: the same name and type in two areas, an
    // ext4 entry's image beside an img entry of the same name, and an img entry whose own vsize
    // image is also named <name>.img.
    const Case cases[] = {
        {"one partition name in two areas",
         {all, entry("a1", "area", 0, 0x8000), entry("boot", "raw", 0x1000, 0x1000), entry("a2", "area", 0x8000, 0x8000),
          entry("boot", "raw", 0, 0x1000)},
         "'upload/7/boot.raw' would be written for both 'boot' of type 'raw' and 'boot' of type 'raw', abort.\n"},
        {"a partition of type img beside another's image",
         {all, entry("a", "area", 0, 0x10000), entry("system", "ext4", 0, 0x4000, 0x3000),
          entry("system", "img", 0x4000, 0x1000)},
         "'upload/7/system.img' would be written for both the image in 'system' of type 'ext4' and 'system' of "
         "type 'img', abort.\n"},
        {"a partition of type img with an image of its own",
         {all, entry("a", "area", 0, 0x10000), entry("x", "img", 0, 0x4000, 0x3000)},
         "'upload/7/x.img' would be written for both 'x' of type 'img' and the image in 'x' of type 'img', abort.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_work();
        devsim::FastbootDevice device;
        device.set_storage(storage_bytes(0x10000), table_of(c.entries));
        EXPECT_EQ(upload(device), -1);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        // The clash is found before anything is written, so the folder exists but holds no file.
        EXPECT_TRUE(uploaded().empty());
        action_queue_clear();
    }
}

// A private image whose file is already written for something else is
// skipped with a line naming both; the files keep their bytes and the
// upload goes on.
TEST_F(UploadTest, PrivateImagesThatWouldReplaceOtherFilesAreSkipped)
{
    struct Case {
        const char* what;
        std::vector<PartitionEntry> entries;
        std::vector<std::pair<std::string, Bytes>> priv;  // the container at 0x1000
        std::vector<std::string> named;                   // what the skip's line names
        std::map<std::string, Bytes> files;               // the upload's files, besides the area and the container
    };
    const PartitionEntry all = entry("all", "group", 0, 0x10000);
    // The container sits at 0x1000 in the single area, and one image's file already exists: 'area'
    // in container a1 gives a1.area, the area dump; 'priv' in 'keys' gives keys.priv, the
    // container itself; and the second of two 'boot' images is skipped, so the first image's 10
    // bytes are kept.
    const Case cases[] = {
        {"named like the area dump the cuts read from",
         {all, entry("a1", "area", 0, 0x10000), entry("a1", "priv", 0x1000, 0x1000), entry("env", "raw", 0x4000, 0x400)},
         {{"area", Bytes(100, 0xaa)}, {"dtb", Bytes(20, 0xd7)}},
         {"upload/7/a1.area", "area", "a1"},
         {{"a1.dtb", Bytes(20, 0xd7)}, {"env.raw", {}}}},
        {"named like its container",
         {all, entry("a", "area", 0, 0x10000), entry("keys", "priv", 0x1000, 0x1000)},
         {{"boot", Bytes(10, 0xb0)}, {"priv", Bytes(100, 0xaa)}, {"dtb", Bytes(20, 0xd7)}},
         {"upload/7/keys.priv", "priv", "keys"},
         {{"keys.boot", Bytes(10, 0xb0)}, {"keys.dtb", Bytes(20, 0xd7)}}},
        {"two of one name",
         {all, entry("a", "area", 0, 0x10000), entry("keys", "priv", 0x1000, 0x1000)},
         {{"boot", Bytes(10, 0xb0)}, {"boot", Bytes(100, 0xaa)}, {"dtb", Bytes(20, 0xd7)}},
         {"upload/7/keys.boot", "boot", "keys"},
         {{"keys.boot", Bytes(10, 0xb0)}, {"keys.dtb", Bytes(20, 0xd7)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_work();
        Bytes storage = storage_bytes(0x10000);
        Bytes priv = priv_container(c.priv, 0x1000);
        // The area covers all 0x10000 bytes, so after this copy the area dump equals storage,
        // container included.
        std::copy(priv.begin(), priv.end(), storage.begin() + 0x1000);
        devsim::FastbootDevice device;
        device.set_storage(storage, table_of(c.entries));
        EXPECT_EQ(upload(device), 0) << output;
        // A skip prints a line but sets no fastboot error.
        EXPECT_TRUE(fastboot_error_copy().empty());
        EXPECT_TRUE(a_line_names(lines_of(output), c.named)) << output;
        std::map<std::string, Bytes> expected = c.files;
        // entries[1] is always the area and entries[2] the container, so their files are named
        // from them; env.raw's empty placeholder is replaced by its real bytes at 0x4000.
        expected[c.entries[1].name + ".area"] = storage;
        expected[c.entries[2].name + ".priv"] = priv;
        if (expected.count("env.raw"))
            expected["env.raw"] = slice(storage, 0x4000, 0x400);
        EXPECT_TRUE(uploaded() == expected);
        action_queue_clear();
    }
}

TEST_F(UploadTest, TablesThatDoNotHoldTheirEntriesAreRefused)
{
    // Byte 4 of the written table is set to 200, which the upload takes as the entry count,
    // although the bytes hold only two entries.
    Bytes table = table_of({entry("all", "group", 0, 0x10000), entry("a", "area", 0, 0x10000)});
    table[4] = 200;  // count far beyond the bytes
    devsim::FastbootDevice device;
    device.set_storage(storage_bytes(0x10000), table);
    EXPECT_EQ(upload(device), -1);
    EXPECT_NE(output.find("partition table does not hold its 200 entries"), std::string::npos) << output;
}

// upload_name_safe allows dots inside a name but refuses an empty name, '.', '..', a leading dot
// and any slash. The stage size becomes large at version 2022.07.28, and an empty version gets the
// small size. normalize_hex_text trims whitespace and adds '0x' unless the text already starts
// with a lowercase '0x', so '0X20' gets a second prefix.
TEST(UploadHelpers, NamesStagesAndNumbers)
{
    for (const char* name : {"boot", "a.b", "x..y", "system_a"})
        EXPECT_TRUE(upload_name_safe(name)) << name;
    for (const char* name : {"", ".", "..", ".x", "a/b", "/etc", "../x"})
        EXPECT_FALSE(upload_name_safe(name)) << name;
    EXPECT_EQ(upload_stage_size("2022.07.27"), UPLOAD_STAGE_SMALL);
    EXPECT_EQ(upload_stage_size("2022.07.28"), UPLOAD_STAGE_LARGE);
    EXPECT_EQ(upload_stage_size(""), UPLOAD_STAGE_SMALL);
    EXPECT_EQ(normalize_hex_text(" 1000\n"), "0x1000");
    EXPECT_EQ(normalize_hex_text("0x20"), "0x20");
    EXPECT_EQ(normalize_hex_text("0X20"), "0x0X20");
}

}  // namespace
